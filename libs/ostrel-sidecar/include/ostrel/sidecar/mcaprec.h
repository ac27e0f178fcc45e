// McapEpisodeWriter: one episode recorded into one MCAP file.
//
// Every episode event, every action the system dispatched and every sampled
// observation becomes a protobuf message on its own topic:
//
//   "/ostrel/events"        ostrel.v0.EpisodeEvent       log time = t_ns
//   "/ostrel/actions"       ostrel.v0.ActionChunk        log time = t_emitted_ns
//   "/ostrel/observations"  ostrel.v0.ObservationUpdate  log time = t_ns
//   "/ostrel/cameras/<name>" foxglove.CompressedImage    log time = the frame's time
//
// Camera images (recorded only for the cameras the integrator asked for)
// carry a schema of their own: its data is the image descriptor set
// (types::image_descriptor_set), so image viewers show them as pictures.
//
// The header names the library "ostrel-sidecar" with an empty profile; a
// metadata record "ostrel/clock_anchor" (entries "monotonic_ns", "unix_ns",
// decimal) follows it, so log times convert to wall-clock time as
// unix = t + (unix_ns - monotonic_ns). When the session's robot declaration is
// given, a metadata record "ostrel/robot" (entry "robot_description": its
// canonical proto3 JSON) follows, so a reader can name what the actions'
// values are without the declaration at hand. Schemas and channels are created when
// a topic first carries a message: schema name = the full message name,
// encoding "protobuf", data = the embedded descriptor set, byte for byte.
// Sequence numbers count from 0 per topic; times at or below 0 are written
// as 0. finish() writes the summary and the footer.
//
// Chunks close at 1 MiB of records, or, with a clock in the ChunkPolicy,
// once their oldest message is a second old (close_chunk_if_due()), so a
// crash loses about a second of recording at most, at any message rate. A
// closed chunk is compressed (zstd, default level) and written at once, on
// the calling thread: callers that must not wait on the disk (the reducer)
// hand their messages to a recording thread that owns the writer.
//
// Failure: every error is returned (the caller drops it). After a failed
// write the writer refuses all further writes and finish(), so a file that
// lost data never ends in a valid footer; it still reads linearly up to its
// last complete chunk, as after a crash. Destroying a writer without
// finish() leaves the file with the chunks already written.
//
// Ownership and threads: one owner, one thread at a time. Movable, not
// copyable.
#ifndef OSTREL_SIDECAR_MCAPREC_H_
#define OSTREL_SIDECAR_MCAPREC_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/sidecar/error.h"
#include "ostrel/types/time.h"
#include "foxglove/CompressedImage.pb.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/episode.pb.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::sidecar {

inline constexpr std::string_view kEventsTopic = "/ostrel/events";
inline constexpr std::string_view kActionsTopic = "/ostrel/actions";
inline constexpr std::string_view kObservationsTopic = "/ostrel/observations";
inline constexpr std::string_view kClockAnchorMetadata = "ostrel/clock_anchor";
inline constexpr std::string_view kRobotMetadata = "ostrel/robot";
inline constexpr std::string_view kCameraTopicPrefix = "/ostrel/cameras/";
inline constexpr std::string_view kImageSchema = "foxglove.CompressedImage";
// Written before the summary of a file that recorded camera frames: one
// entry per camera, its value {"recorded":N,"dropped":M}.
inline constexpr std::string_view kCameraFramesMetadata = "ostrel/camera_frames";

// When an episode file's chunks close.
struct ChunkPolicy {
  // The time a chunk's age is measured on: the log times' timeline (the
  // session clock). Null: chunks close at 1 MiB only.
  std::shared_ptr<const types::Clock> clock;
  std::int64_t max_age_ns = 1'000'000'000;
  // Runs before each chunk is written (tests hold the writing thread there).
  std::function<void()> before_chunk_write_for_testing;
};

class McapEpisodeWriter {
 public:
  // Creates (or truncates) the file, writes the header, the clock anchor
  // and, when `robot_json` is not empty, the robot declaration, and flushes
  // them. Io when the file cannot be opened; Mcap when the
  // start fails (the partial file stays on disk).
  static std::expected<McapEpisodeWriter, SidecarError> create(const std::filesystem::path& path,
                                                               std::int64_t anchor_monotonic_ns,
                                                               std::int64_t anchor_unix_ns,
                                                               std::string_view robot_json = {},
                                                               ChunkPolicy policy = {});

  McapEpisodeWriter(McapEpisodeWriter&&) noexcept;
  McapEpisodeWriter& operator=(McapEpisodeWriter&&) noexcept;
  ~McapEpisodeWriter();

  std::expected<void, SidecarError> write_event(const v0::EpisodeEvent& event);
  std::expected<void, SidecarError> write_action(const v0::ActionChunk& chunk);
  std::expected<void, SidecarError> write_observation(const v0::ObservationUpdate& update);
  // One image of `camera` on kCameraTopicPrefix + camera, logged at t_ns.
  std::expected<void, SidecarError> write_image(std::string_view camera, const foxglove::CompressedImage& image,
                                                std::int64_t t_ns);

  // A metadata record in the data section, after the open chunk (which it
  // closes); the summary indexes it by name.
  std::expected<void, SidecarError> write_metadata(std::string_view name,
                                                   std::span<const std::pair<std::string, std::string>> entries);

  // An already encoded message. A topic's first message adds its schema (once
  // per schema name) and its channel; a failure there records nothing.
  std::expected<void, SidecarError> write_message(std::string_view topic,
                                                  std::string_view schema_name,
                                                  std::int64_t log_time_ns,
                                                  std::span<const std::uint8_t> bytes);

  // Closes the open chunk when its oldest message (by log time, or by when
  // it arrived, whichever is earlier) is max_age_ns old on the policy's
  // clock. The owner calls it at least every few tens of milliseconds, so
  // the age holds even when no further message arrives.
  std::expected<void, SidecarError> close_chunk_if_due();
  // When close_chunk_if_due() will close the open chunk, on the policy's
  // clock; none while the chunk is empty or without a clock.
  std::optional<std::int64_t> chunk_due_ns() const;

  // Writes the last chunk, the summary and the footer, flushes the file to
  // stable storage (fsync), closes it, and fsyncs its directory so that the
  // file's entry survives a power cut too. Success means the whole file is
  // on the device.
  // The writer is spent afterwards, whatever the result.
  std::expected<void, SidecarError> finish() &&;

 private:
  struct Impl;
  explicit McapEpisodeWriter(std::unique_ptr<Impl> impl);
  std::expected<void, SidecarError> write_proto(std::string_view topic,
                                                std::string_view schema_name,
                                                std::span<const std::uint8_t> schema_data,
                                                const google::protobuf::MessageLite& message,
                                                std::int64_t log_time_ns);

  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::sidecar

#endif  // OSTREL_SIDECAR_MCAPREC_H_
