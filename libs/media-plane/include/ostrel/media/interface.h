// The media plane as the rest of the session sees it: camera frames go out
// as tracks, and the low-rate teleoperation and telemetry payloads travel on
// named data topics.
//
// MediaPlane is shared (by the session builder, the camera uplink thread and
// the media intake thread) and thread-safe. DataRx and DataTx are the two
// ends of one topic's unbounded channel; each is owned by one thread.
#ifndef OSTREL_MEDIA_INTERFACE_H_
#define OSTREL_MEDIA_INTERFACE_H_

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/media/bytes.h"
#include "ostrel/media/error.h"
#include "ostrel/v0/media.pb.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace ostrel::media {

// The data-channel topics. Each has one fixed name and one payload message:
//   TeleopPose   "ostrel/v0/teleop/pose"    TeleopStreamPacket
//   TeleopClutch "ostrel/v0/teleop/clutch"  ClutchTransition
//   TeleopMark   "ostrel/v0/teleop/mark"    MarkEventPacket
//   Telemetry    "ostrel/v0/telemetry"      OperatorTelemetry
enum class DataTopic : std::uint8_t { TeleopPose = 0, TeleopClutch = 1, TeleopMark = 2, Telemetry = 3 };

inline constexpr std::array<DataTopic, 4> kDataTopics = {
    DataTopic::TeleopPose, DataTopic::TeleopClutch, DataTopic::TeleopMark, DataTopic::Telemetry};

// The topic's fixed name, e.g. "ostrel/v0/teleop/pose".
std::string_view topic_name(DataTopic topic);

// One data-topic payload: the protobuf wire bytes of the topic's message.
using Payload = std::string;

// One encoded frame as a VideoEncoder produced it. `stamp` is chosen by the
// encoder's caller (the camera uplink uses the frame's session time) and is
// carried unchanged.
struct EncodedFrame {
  SharedBytes bytes;
  std::uint64_t stamp = 0;
  bool keyframe = false;

  bool operator==(const EncodedFrame&) const = default;
};

// Decodes one payload into `out`. A payload that is not valid wire format
// for out's type fails with PayloadDecode.
std::expected<void, MediaError> decode_payload(std::string_view payload,
                                               google::protobuf::MessageLite& out);

// The receiving end of one topic: payloads oldest first. Never blocks.
// Owned by one consumer thread; movable, not copyable.
class DataRx {
 public:
  explicit DataRx(ingest::Receiver<Payload> rx) : rx_(std::move(rx)) {}

  // The next payload, or nullopt when none is waiting. A plane that cut this
  // receiver off (by opening the topic again) leaves what was already queued
  // readable, then nothing.
  std::optional<Payload> try_recv();

  // The next payload decoded as M: nullopt when none is waiting; a payload
  // that does not decode is consumed and fails with PayloadDecode, so the
  // following call continues with the next one.
  template <typename M>
  std::expected<std::optional<M>, MediaError> try_recv_decoded() {
    std::optional<Payload> payload = try_recv();
    if (!payload) return std::optional<M>();
    M message;
    if (auto ok = decode_payload(*payload, message); !ok) return std::unexpected(ok.error());
    return std::optional<M>(std::move(message));
  }

  std::expected<std::optional<v0::TeleopStreamPacket>, MediaError> try_recv_pose() {
    return try_recv_decoded<v0::TeleopStreamPacket>();
  }

  // Every payload from now on rings `bell` (ingest::Receiver::ring_on_send),
  // for a consumer that sleeps until one arrives.
  void ring_on_send(std::shared_ptr<ingest::Doorbell> bell) { rx_.ring_on_send(std::move(bell)); }

 private:
  ingest::Receiver<Payload> rx_;
};

// The sending end of one topic. Copyable; any thread may send.
class DataTx {
 public:
  explicit DataTx(ingest::Sender<Payload> tx) : tx_(std::move(tx)) {}

  // Queues the payload without blocking. False when the plane no longer
  // holds the other end (the payload is dropped).
  bool send(Payload payload) const { return tx_.send(std::move(payload)); }

 private:
  ingest::Sender<Payload> tx_;
};

// The plane. Implementations are shared and thread-safe: the camera uplink
// thread publishes tracks and pushes frames while the media intake reads its
// topics. Errors are values; no operation blocks for long.
class MediaPlane {
 public:
  virtual ~MediaPlane() = default;

  // Announces a track for `name`; returns the identifier to push frames on.
  virtual std::expected<std::string, MediaError> publish_track(std::string_view name) = 0;

  // Sends one encoded frame on a track returned by publish_track.
  virtual std::expected<void, MediaError> push_frame(std::string_view track, EncodedFrame frame) = 0;

  // Subscribes to a topic. Opening a topic again may cut earlier receivers
  // of it off; hold one DataRx per topic.
  virtual std::expected<DataRx, MediaError> open_data_rx(DataTopic topic) = 0;

  // Opens a topic for sending.
  virtual std::expected<DataTx, MediaError> open_data_tx(DataTopic topic) = 0;
};

}  // namespace ostrel::media

#endif  // OSTREL_MEDIA_INTERFACE_H_
