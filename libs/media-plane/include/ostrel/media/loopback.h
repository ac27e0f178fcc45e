// The in-process media plane used by tests: LoopbackMedia is the robot's
// side, LoopbackFarEnd stands in for a remote console. The far end injects
// data-topic packets as a console would and reads back every frame the robot
// pushed.
//
// Both sides share one state behind one mutex, kept for as long as either
// side exists (hence shared_ptr). Nothing is evicted: frames, track names and
// payloads sent on a DataTx stay for the life of the state.
//
// Thread safety: every operation of both classes may be called from any
// thread. The DataRx and DataTx ends they hand out follow their own rules
// (interface.h).
#ifndef OSTREL_MEDIA_LOOPBACK_H_
#define OSTREL_MEDIA_LOOPBACK_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/media/error.h"
#include "ostrel/media/interface.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace ostrel::media {

struct LoopbackState;

// One frame as the robot pushed it: the track identifier and the frame.
struct LoopbackFrame {
  std::string track;
  EncodedFrame frame;

  bool operator==(const LoopbackFrame&) const = default;
};

// The console's side of a loopback plane. Cheap to copy; copies share the
// plane's state.
class LoopbackFarEnd {
 public:
  // Encodes `message` and delivers it to the DataRx last opened for `topic`.
  // TopicNotOpen when no DataRx was ever opened for it (nothing is kept for
  // later); when that DataRx was dropped since, the bytes are discarded and
  // the push succeeds. The caller picks the message type the topic carries.
  std::expected<void, MediaError> push(DataTopic topic, const google::protobuf::MessageLite& message);

  // Delivers raw payload bytes, as a console sending something this side
  // cannot decode would. Same rules as push().
  std::expected<void, MediaError> push_payload(DataTopic topic, Payload payload);

  // Every frame pushed so far, in push order.
  std::vector<LoopbackFrame> frames() const;

  // Every published track name, in publish order (repeats included).
  std::vector<std::string> tracks() const;

  // Takes the payloads waiting on the DataTx last opened for `topic`, oldest
  // first; empty when none was opened.
  std::vector<Payload> drain_sent(DataTopic topic);

 private:
  friend class LoopbackMedia;
  explicit LoopbackFarEnd(std::shared_ptr<LoopbackState> state) : state_(std::move(state)) {}

  std::shared_ptr<LoopbackState> state_;
};

// What LoopbackMedia::create returns: the plane and its far end.
struct LoopbackPair {
  std::shared_ptr<MediaPlane> plane;
  LoopbackFarEnd far_end;
};

// The robot's side. publish_track returns the name itself as the identifier
// and lists it; push_frame keeps every frame, published track or not; each
// open_data_rx / open_data_tx replaces the topic's previous end. No
// operation fails.
class LoopbackMedia final : public MediaPlane {
 public:
  static LoopbackPair create();

  std::expected<std::string, MediaError> publish_track(std::string_view name) override;
  std::expected<void, MediaError> push_frame(std::string_view track, EncodedFrame frame) override;
  std::expected<DataRx, MediaError> open_data_rx(DataTopic topic) override;
  std::expected<DataTx, MediaError> open_data_tx(DataTopic topic) override;

  explicit LoopbackMedia(std::shared_ptr<LoopbackState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<LoopbackState> state_;
};

}  // namespace ostrel::media

#endif  // OSTREL_MEDIA_LOOPBACK_H_
