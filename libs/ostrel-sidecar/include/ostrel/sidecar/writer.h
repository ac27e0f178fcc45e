// The recording directory's files: one "<episode id>.sidecar.json" per
// finalised episode, written so that no reader ever sees half of it, and
// "manifest.jsonl", one summary line per episode.
//
// Everything runs on the reducer thread; nothing here locks. A ManifestWriter
// belongs to the session's reducer and stays open for the whole session.
#ifndef OSTREL_SIDECAR_WRITER_H_
#define OSTREL_SIDECAR_WRITER_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/sidecar/error.h"
#include "ostrel/v0/sidecar.pb.h"

namespace ostrel::sidecar {

inline constexpr std::string_view kManifestFileName = "manifest.jsonl";
inline constexpr std::string_view kSidecarSuffix = ".sidecar.json";
inline constexpr std::string_view kMcapSuffix = ".mcap";

// `dir` joined with the episode id followed by `suffix`. The id is used
// verbatim, but it must name a file inside `dir`: an empty id, or one holding
// '/' or NUL, is InvalidRecord. Every file of an episode is named through this.
std::expected<std::filesystem::path, SidecarError> episode_file_path(
    const std::filesystem::path& dir, std::string_view episode_id, std::string_view suffix);

// Writes the sidecar as one compact JSON document and a line feed into
// "<episode id>.sidecar.json" through "<...>.sidecar.json.tmp": write, fsync,
// rename over the final name, then fsync the directory. Returns the final
// path. An empty episode id is InvalidRecord ("sidecar has an empty
// episode_id") and nothing is written. Any I/O failure is Io: the temporary
// file stays where it is and an earlier final file is untouched. Writing the
// same episode again replaces the file atomically.
std::expected<std::filesystem::path, SidecarError> write_sidecar(const std::filesystem::path& dir,
                                                                 const v0::Sidecar& sidecar);

// One manifest line, line feed included: a compact object whose members, all
// strings, appear in byte order of their keys: cellId, episodeId, outcome
// (the TerminalOutcome name; UNSPECIFIED for 0 and unknown values), path (the
// sidecar path as text, ill-formed UTF-8 replaced by U+FFFD), robotId,
// tStartUnixNs (decimal), task. Json when a text field is not UTF-8.
std::expected<std::string, SidecarError> manifest_line(const v0::Sidecar& sidecar,
                                                       const std::filesystem::path& sidecar_path);

class ManifestWriter {
 public:
  // Opens "manifest.jsonl" in `dir` for appending (created if missing with
  // mode 0666 before umask). Existing bytes are never changed: a last line
  // without its line feed, which only a crash mid-append leaves, is ended
  // with one first, so the fragment stays a line of its own (which readers
  // skip) and the next line never lands glued to it.
  static std::expected<ManifestWriter, SidecarError> open(const std::filesystem::path& dir);

  ManifestWriter(ManifestWriter&&) noexcept;
  ManifestWriter& operator=(ManifestWriter&&) noexcept;
  ~ManifestWriter();

  // Appends manifest_line() with one write-all loop, then fsyncs. If the
  // write fails part-way the file is cut back to its previous length, so a
  // later line never lands glued to a fragment.
  std::expected<void, SidecarError> append(const v0::Sidecar& sidecar,
                                           const std::filesystem::path& sidecar_path);

 private:
  explicit ManifestWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ostrel::sidecar

#endif  // OSTREL_SIDECAR_WRITER_H_
