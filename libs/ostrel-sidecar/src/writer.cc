/*
 * Writes an episode's sidecar record as a JSON file and appends a one-line summary of each sidecar
 * to the manifest in the recording directory. write_sidecar writes to a .tmp file, fsyncs it,
 * closes it and renames it into place, so the final name is only replaced once the new content is
 * durable. episode_file_path keeps every file name inside the directory. ManifestWriter owns an
 * append-mode descriptor: open ends any torn last line, and append writes one manifest_line and
 * fsyncs it, truncating back to the previous size when the write fails.
 */
#include "ostrel/sidecar/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "fileio.h"
#include "ostrel/sidecar/json.h"
#include "ostrel/types/debug.h"
#include "ostrel/types/utf8.h"
#include "utf8.h"

namespace ostrel::sidecar {

namespace {

using internal::Fd;

SidecarError io(std::error_code ec) { return SidecarError::Io{ec}; }

std::string_view outcome_name(int outcome) {
  // Any value not listed, including values outside the enum, gets the UNSPECIFIED name, so a
  // manifest line can always be written.
  switch (outcome) {
    case v0::TERMINAL_OUTCOME_SUCCESS:
      return "TERMINAL_OUTCOME_SUCCESS";
    case v0::TERMINAL_OUTCOME_FAILURE:
      return "TERMINAL_OUTCOME_FAILURE";
    case v0::TERMINAL_OUTCOME_ABORT:
      return "TERMINAL_OUTCOME_ABORT";
    case v0::TERMINAL_OUTCOME_ABORTED_RETAKE:
      return "TERMINAL_OUTCOME_ABORTED_RETAKE";
    default:
      return "TERMINAL_OUTCOME_UNSPECIFIED";
  }
}

// A crash in the middle of an append can leave a last line without its line
// feed. Its bytes stay (a reader skips a line that does not parse); ending it
// with a line feed keeps the next line from being glued onto it.
std::error_code end_torn_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return internal::last_error();
  // An empty file has no tail to mend.
  if (st.st_size == 0) return {};
  char last = 0;
  // pread reads the last byte without moving the file offset; appends still go to the end because
  // the descriptor is O_APPEND.
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return internal::last_error();
  if (last == '\n') return {};
  if (auto ec = internal::write_all(fd, "\n", 1)) return ec;
  // Synced so the mending line feed is on disk before any new line follows it.
  return internal::fsync_fd(fd);
}

}  // namespace

std::expected<std::filesystem::path, SidecarError> episode_file_path(
    const std::filesystem::path& dir, std::string_view episode_id, std::string_view suffix) {
  if (episode_id.empty()) {
    return std::unexpected(SidecarError::InvalidRecord{"sidecar has an empty episode_id"});
  }
  // Ids from the control plane are taken as sent; one with a separator would
  // otherwise write outside the recording directory.
  if (episode_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::unexpected(SidecarError::InvalidRecord{
        "episode_id " + types::debug_quote(episode_id) + " is not a file name"});
  }
  std::string name(episode_id);
  name.append(suffix);
  // Id "ep-1" with suffix kSidecarSuffix gives dir / ("ep-1" + suffix).
  return dir / name;
}

std::expected<std::filesystem::path, SidecarError> write_sidecar(const std::filesystem::path& dir,
                                                                 const v0::Sidecar& sidecar) {
  auto final_path = episode_file_path(dir, sidecar.episode_id(), kSidecarSuffix);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  auto json = sidecar_to_json(sidecar);
  if (!json) return std::unexpected(std::move(json.error()));
  // The file ends with a line feed.
  json->push_back('\n');

  std::filesystem::path tmp_path = *final_path;
  // The temporary file sits beside the final one, so the rename stays within one directory. A
  // failed step leaves the .tmp file behind.
  tmp_path += ".tmp";
  Fd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(SidecarError::from_errno());
  if (auto ec = internal::write_all(fd.get(), json->data(), json->size())) {
    return std::unexpected(io(ec));
  }
  if (auto ec = internal::fsync_fd(fd.get())) return std::unexpected(io(ec));
  // Closed explicitly so that a close error is reported rather than lost in the destructor.
  if (auto ec = fd.close()) return std::unexpected(io(ec));
  // rename replaces an existing sidecar of the same name.
  if (::rename(tmp_path.c_str(), final_path->c_str()) != 0) {
    return std::unexpected(SidecarError::from_errno());
  }
  // Makes the rename itself durable; a failure here loses nothing that the
  // caller could act on.
  (void)internal::sync_dir(dir);
  return std::move(*final_path);
}

std::expected<std::string, SidecarError> manifest_line(const v0::Sidecar& sidecar,
                                                       const std::filesystem::path& sidecar_path) {
  // A path may hold any bytes; the lossy form turns them into valid UTF-8, so the path member
  // always passes the check below.
  const std::string path_text = internal::utf8_lossy(sidecar_path.native());
  const std::string t_start = std::to_string(sidecar.t_start_unix_ns());
  // Keys in byte order; every value is a string.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"cellId", sidecar.cell_id()},
      {"episodeId", sidecar.episode_id()},
      {"outcome", outcome_name(sidecar.outcome())},
      {"path", path_text},
      {"robotId", sidecar.robot_id()},
      {"tStartUnixNs", t_start},
      {"task", sidecar.task()},
  };
  std::string line;
  line.reserve(256);
  line.push_back('{');
  for (const auto& [key, value] : members) {
    if (!types::is_valid_utf8(value)) {
      return std::unexpected(
          SidecarError::Json{"member " + std::string(key) + " is not valid UTF-8"});
    }
    // The line starts with '{', so its size exceeds 1 only after the first member: every member
    // but the first gets a leading comma.
    if (line.size() > 1) line.push_back(',');
    internal::append_json_string(line, key);
    line.push_back(':');
    internal::append_json_string(line, value);
  }
  line.append("}\n");
  return line;
}

std::expected<ManifestWriter, SidecarError> ManifestWriter::open(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kManifestFileName;
  // Read as well as append: a torn last line is found by reading the tail.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SidecarError::from_errno());
  // Built before end_torn_tail, so the descriptor is closed by its destructor when mending the
  // tail fails.
  ManifestWriter writer(fd);
  if (auto ec = end_torn_tail(fd)) return std::unexpected(io(ec));
  return writer;
}

ManifestWriter::ManifestWriter(ManifestWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

ManifestWriter& ManifestWriter::operator=(ManifestWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ManifestWriter::~ManifestWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, SidecarError> ManifestWriter::append(const v0::Sidecar& sidecar,
                                                         const std::filesystem::path& sidecar_path) {
  // A moved-from writer holds -1 and reports a bad descriptor.
  if (fd_ < 0) return std::unexpected(io(std::make_error_code(std::errc::bad_file_descriptor)));
  auto line = manifest_line(sidecar, sidecar_path);
  if (!line) return std::unexpected(std::move(line.error()));
  struct stat before {};
  // When fstat fails, a failed write cannot be truncated back and leaves whatever reached the
  // file.
  const bool sized = ::fstat(fd_, &before) == 0;
  if (auto ec = internal::write_all(fd_, line->data(), line->size())) {
    // Drops a partial line so the next append does not join it; a truncate failure is ignored and
    // the write error is still returned.
    if (sized) (void)::ftruncate(fd_, before.st_size);
    return std::unexpected(io(ec));
  }
  // A failed fsync returns an error even though the line is already in the file.
  if (auto ec = internal::fsync_fd(fd_)) return std::unexpected(io(ec));
  return {};
}

}  // namespace ostrel::sidecar
