// RuntimeError: the error of every fallible runtime operation (the session
// builder and the session and episode handles).
//
// A small value: one alternative per kind of failure, each carrying its
// arguments. message() writes the fixed display text with the arguments
// substituted; texts and paths marked {:?} below are written quoted and
// escaped (types::debug_quote). The Python layer raises ValueError with the
// text of MissingRobot and InvalidDeclaration and RuntimeError with every
// other text.
//
// Thread safety: an immutable value; copy freely.
#ifndef OSTREL_RUNTIME_ERROR_H_
#define OSTREL_RUNTIME_ERROR_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/media/error.h"
#include "ostrel/types/error.h"
#include "ostrel/types/error_value.h"

namespace ostrel::runtime {

class RuntimeError : public types::ErrorValue<RuntimeError> {
 public:
  // "a RobotDescription is required"
  struct MissingRobot {
    bool operator==(const MissingRobot&) const = default;
  };
  // "invalid declaration: {}"
  struct InvalidDeclaration {
    types::TypesError error;
    bool operator==(const InvalidDeclaration&) const = default;
  };
  // "reset failed: {}"
  struct ResetFailed {
    std::string detail;
    bool operator==(const ResetFailed&) const = default;
  };
  // "an episode is already active (one active episode per session)"
  struct EpisodeActive {
    bool operator==(const EpisodeActive&) const = default;
  };
  // "media plane: {}"
  struct Media {
    media::MediaError error;
    bool operator==(const Media&) const = default;
  };
  // "the session is shutting down"
  struct ShuttingDown {
    bool operator==(const ShuttingDown&) const = default;
  };
  // "unknown camera {:?} (not declared in the robot's cameras)"
  struct UnknownCamera {
    std::string camera;
    bool operator==(const UnknownCamera&) const = default;
  };
  // "camera {:?} declares uplink encoding {} but that codec integration is not
  // implemented yet — declare rgb8 (raw passthrough) or jpeg instead"
  struct UnsupportedUplinkEncoding {
    std::string camera;
    std::string encoding;
    bool operator==(const UnsupportedUplinkEncoding&) const = default;
  };
  // "camera {:?} declares an uplink policy with fps {} (must be > 0)", the fps
  // in its shortest round-trip form ("0", "-2.5").
  struct InvalidUplinkFps {
    std::string camera;
    double fps = 0;
    bool operator==(const InvalidUplinkFps&) const = default;
  };
  // "{subject} requires a registered `{verb}` verb — register one in your
  // Control, or {remedy}". All three are static texts.
  struct MissingVerb {
    std::string_view subject;
    std::string_view verb;
    std::string_view remedy;
    bool operator==(const MissingVerb&) const = default;
  };
  // "recording_dir {:?} cannot hold this session's archive: {} — point it at
  // a writable directory (a missing one is created)", with the directory and
  // the text of the I/O error.
  struct RecordingDir {
    std::string dir;
    std::string io_error;
    bool operator==(const RecordingDir&) const = default;
  };
  // "camera {:?} cannot be recorded: this session has no recording_dir, so
  // its episodes have no files to hold frames"
  struct NoRecordingDir {
    std::string camera;
    bool operator==(const NoRecordingDir&) const = default;
  };
  // "record_camera({:?}): fps must be 0 (stop) or a rate above 0 and at most
  // 1e9; got {}", the fps in its shortest round-trip form.
  struct InvalidRecordRate {
    std::string camera;
    double fps = 0;
    bool operator==(const InvalidRecordRate&) const = default;
  };
  // "record_camera({:?}): quality must be 1 to 100; got {}"
  struct InvalidRecordQuality {
    std::string camera;
    std::int64_t quality = 0;
    bool operator==(const InvalidRecordQuality&) const = default;
  };
  // "{call} cannot wait on the session from one of the session's own threads
  // (inside a verb, a reset hook or a log handler): that wait could never
  // end; call it from a thread of your own". `call` is a static text
  // ("start_episode", "terminate", "agent").
  struct OwnThread {
    std::string_view call;
    bool operator==(const OwnThread&) const = default;
  };
  // "{call} was interrupted while it waited on the session": the caller's
  // Interrupt asked to stop waiting.
  struct Interrupted {
    std::string_view call;
    bool operator==(const Interrupted&) const = default;
  };
  // The operating system refused to start one of the session's threads, or
  // the host clock could not be anchored; the text names what failed
  // ("spawn bypass pump", "system clock before the unix epoch").
  struct Fatal {
    std::string text;
    bool operator==(const Fatal&) const = default;
  };

  using Variant = std::variant<MissingRobot, InvalidDeclaration, ResetFailed, EpisodeActive, Media, ShuttingDown,
                               UnknownCamera, UnsupportedUplinkEncoding, InvalidUplinkFps, MissingVerb, RecordingDir,
                               NoRecordingDir, InvalidRecordRate, InvalidRecordQuality, OwnThread, Interrupted, Fatal>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  RuntimeError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // The display text.
  std::string message() const;

  bool operator==(const RuntimeError&) const = default;

 private:
  friend class types::ErrorValue<RuntimeError>;

  Variant v_;
};

// Writes message().
std::ostream& operator<<(std::ostream& os, const RuntimeError& e);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_ERROR_H_
