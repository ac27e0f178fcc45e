/*
 * Turns each RuntimeError alternative into a user-facing message. Writer holds one overload per
 * alternative, message() visits the stored variant with it, and operator<< streams that text.
 * Camera names are quoted through debug_quote, and rates are printed with plain_number.
 */
#include "ostrel/runtime/error.h"

#include <ostream>

#include "numbers.h"
#include "ostrel/types/debug.h"

namespace ostrel::runtime {

namespace {

using detail::plain_number;

// std::visit fails to compile when an alternative has no overload, so each new error alternative
// needs one here.
struct Writer {
  std::string operator()(const RuntimeError::MissingRobot&) const { return "a RobotDescription is required"; }
  std::string operator()(const RuntimeError::InvalidDeclaration& e) const {
    // Nested errors contribute their own message after a prefix naming the layer.
    return "invalid declaration: " + e.error.message();
  }
  std::string operator()(const RuntimeError::ResetFailed& e) const { return "reset failed: " + e.detail; }
  std::string operator()(const RuntimeError::EpisodeActive&) const {
    return "an episode is already active (one active episode per session)";
  }
  std::string operator()(const RuntimeError::Media& e) const { return "media plane: " + e.error.message(); }
  std::string operator()(const RuntimeError::ShuttingDown&) const { return "the session is shutting down"; }
  std::string operator()(const RuntimeError::UnknownCamera& e) const {
    // The camera name is quoted with debug_quote, as in every camera error below.
    return "unknown camera " + types::debug_quote(e.camera) + " (not declared in the robot's cameras)";
  }
  std::string operator()(const RuntimeError::UnsupportedUplinkEncoding& e) const {
    // The encoding is appended as given, unquoted.
    return "camera " + types::debug_quote(e.camera) + " declares uplink encoding " + e.encoding +
           " but that codec integration is not implemented yet — declare rgb8 (raw passthrough) or jpeg instead";
  }
  std::string operator()(const RuntimeError::InvalidUplinkFps& e) const {
    return "camera " + types::debug_quote(e.camera) + " declares an uplink policy with fps " + plain_number(e.fps) +
           " (must be > 0)";
  }
  std::string operator()(const RuntimeError::MissingVerb& e) const {
    // Built piece by piece: the subject, then the verb in backticks, then the caller-supplied
    // remedy, which finishes the sentence.
    std::string out(e.subject);
    out += " requires a registered `";
    out += e.verb;
    out += "` verb — register one in your Control, or ";
    out += e.remedy;
    return out;
  }
  std::string operator()(const RuntimeError::RecordingDir& e) const {
    // Carries the I/O error text and tells the user a missing directory is created.
    return "recording_dir " + types::debug_quote(e.dir) + " cannot hold this session's archive: " + e.io_error +
           " — point it at a writable directory (a missing one is created)";
  }
  std::string operator()(const RuntimeError::NoRecordingDir& e) const {
    return "camera " + types::debug_quote(e.camera) +
           " cannot be recorded: this session has no recording_dir, so its episodes have no files to hold frames";
  }
  std::string operator()(const RuntimeError::InvalidRecordRate& e) const {
    // The range in the text matches check_record_settings: 0 to 1e9 inclusive, with 0 meaning
    // stop.
    return "record_camera(" + types::debug_quote(e.camera) +
           "): fps must be 0 (stop) or a rate above 0 and at most 1e9; got " + plain_number(e.fps);
  }
  std::string operator()(const RuntimeError::InvalidRecordQuality& e) const {
    // Matches the quality check in check_record_settings, 1 to 100 inclusive.
    return "record_camera(" + types::debug_quote(e.camera) + "): quality must be 1 to 100; got " +
           std::to_string(e.quality);
  }
  std::string operator()(const RuntimeError::OwnThread& e) const {
    // Names the call that refused to wait, since a wait on the session from one of its own threads
    // would never end.
    std::string out(e.call);
    out +=
        " cannot wait on the session from one of the session's own threads (inside a verb, a reset hook or a log "
        "handler): that wait could never end; call it from a thread of your own";
    return out;
  }
  std::string operator()(const RuntimeError::Interrupted& e) const {
    std::string out(e.call);
    out += " was interrupted while it waited on the session";
    return out;
  }
  // Fatal errors carry their full message and pass through unchanged.
  std::string operator()(const RuntimeError::Fatal& e) const { return e.text; }
};

}  // namespace

std::string RuntimeError::message() const { return std::visit(Writer{}, v_); }

std::ostream& operator<<(std::ostream& os, const RuntimeError& e) { return os << e.message(); }

}  // namespace ostrel::runtime
