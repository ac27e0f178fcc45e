// Camera frames recorded into the episode files.
//
// The integrator turns recording on per camera (Session::record_camera) with
// a rate and a JPEG quality. From then on every frame publish_frame hands to
// the camera's uplink is also offered to the camera's CameraRecorder, on the
// integrator's thread: it is admitted when an episode file is open and the
// frame is due at the chosen rate, and queued (kQueueDepth frames at most;
// the oldest go first). The pixels are shared, never copied or encoded
// there. The uplink thread ("ostrel-media-uplink") takes queued frames,
// JPEG-encodes them as foxglove.CompressedImage messages and hands them to
// the reducer, which hands them to the episode's MCAP file.
//
// A frame belongs to the episode whose file is open when it is taken. The
// reducer opens a generation with each episode file and closes it first
// thing when it finalises the episode; a frame carries the generation it
// was admitted under, and only frames of the open generation are written.
// Before the file's end is written the reducer waits, for at most
// kSettleBound, until every admitted frame has been written or dropped, so
// that an episode's last frames reach its file and its counts are complete.
//
// A frame that cannot be recorded in time is dropped and counted: pushed
// out of a full queue, failed by the encoder, refused because the reducer is
// kMaxBacklog frames behind, or still unencoded when the episode closed (or
// when the uplink thread ended). The reducer writes each camera's recorded
// and dropped counts into the file.
//
// Ownership: FrameRecording is shared by the session handle, the uplink
// thread and the reducer; it owns one CameraRecorder per declared camera,
// which the camera's uplink shares through it.
// Thread safety: as marked per member. Each recorder has one mutex (its
// queue), never held with another lock.
#ifndef OSTREL_RUNTIME_FRAME_RECORDING_H_
#define OSTREL_RUNTIME_FRAME_RECORDING_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foxglove/CompressedImage.pb.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/media/bytes.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/record_settings.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime {

// One admitted frame waiting for the encoder: RGB8, width x height x 3 bytes.
struct RecordFrame {
  media::SharedBytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t t_ns = 0;           // session time of publication
  std::uint64_t generation = 0;    // the episode file it was taken for
  int quality = 80;                // the JPEG quality when it was taken
};

// One encoded frame on its way to the reducer.
struct RecordedFrame {
  std::uint64_t generation = 0;
  std::string camera;
  std::int64_t t_ns = 0;
  foxglove::CompressedImage image;
};

class FrameRecording;

class CameraRecorder {
 public:
  static constexpr std::size_t kQueueDepth = 4;
  static constexpr int kDefaultQuality = kDefaultRecordQuality;

  CameraRecorder(FrameRecording& owner, std::string camera, std::string frame_id);
  CameraRecorder(const CameraRecorder&) = delete;
  CameraRecorder& operator=(const CameraRecorder&) = delete;

  // Any thread. Settings must be valid (check_record_settings); fps 0 stops
  // the recording. A new rate starts afresh with the next frame.
  void configure(RecordSettings settings);
  // Any thread; one relaxed load, so a camera that is not recorded costs
  // publish_frame nothing more.
  bool recording() const { return interval_ns_.load(std::memory_order_relaxed) >= 0; }
  // Any thread. The rate the last configure() set; 0 when off.
  double fps() const { return fps_.load(std::memory_order_relaxed); }

  // The integrator's thread (any number at once). Admits the frame when an
  // episode file is open and the frame is due: on a grid of 1/fps, taking a
  // frame up to a quarter interval early, so that a camera publishing at
  // the recorded rate keeps every frame despite jitter and a faster one is
  // thinned to the rate on average; a gap of an interval or more restarts
  // the grid. Never blocks beyond the queue's critical section and never
  // fails.
  void offer(std::int64_t t_ns, const media::SharedBytes& pixels, std::uint32_t width, std::uint32_t height);

  // The uplink thread. The oldest queued frame.
  std::optional<RecordFrame> take();
  // What became of a taken frame: handed to the reducer (false: the backlog
  // is full and it was dropped), or dropped here (a failed encoding).
  bool deliver(RecordedFrame frame);
  void drop_taken();
  // Drops every queued frame (the uplink thread is ending).
  void drop_queued();

  // The reducer. Frames admitted and not yet written or dropped.
  // Sequentially consistent: after FrameRecording::close() it pairs with
  // offer()'s count-then-read, so that no frame is admitted unseen.
  std::uint32_t in_flight() const { return in_flight_.load(std::memory_order_seq_cst); }
  // The frames dropped since the last call.
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_acq_rel); }

  const std::string& camera() const { return camera_; }
  const std::string& frame_id() const { return frame_id_; }

 private:
  // Counts one admitted frame as lost. The count is published before the
  // frame stops being in flight, so a reducer that sees nothing in flight
  // sees every drop (release, paired with in_flight()'s acquire).
  void count_drop();

  FrameRecording& owner_;
  const std::string camera_;
  const std::string frame_id_;

  // 1e9 / fps, or -1 when off. Relaxed: it orders nothing else.
  std::atomic<std::int64_t> interval_ns_{-1};
  // The rate as set, for the file's counts. Relaxed: a setting, ordering nothing.
  std::atomic<double> fps_{0};
  // Read with each admitted frame. Relaxed: a setting, ordering nothing.
  std::atomic<int> quality_{kDefaultQuality};
  // The next grid point; kNever until the first frame. Advanced by
  // compare-and-swap so that concurrent publishers admit one frame per
  // grid point. Relaxed: it guards no other data.
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> next_due_{kNever};

  // Admitted frames not yet written or dropped: incremented by offer()
  // (sequentially consistent, see in_flight()), decremented with release
  // once a frame was handed to the reducer or counted in dropped_.
  std::atomic<std::uint32_t> in_flight_{0};
  // Relaxed: published by the in_flight_ decrement that follows each count.
  std::atomic<std::uint64_t> dropped_{0};

  types::Mutex mu_;
  std::deque<RecordFrame> queue_ GUARDED_BY(mu_);
};

class FrameRecording {
 public:
  // Encoded frames the reducer may be behind before more are dropped.
  static constexpr std::size_t kMaxBacklog = 32;
  // How long finalisation waits for an episode's last frames.
  static constexpr std::chrono::milliseconds kSettleBound{500};

  struct Camera {
    std::string name;
    std::string frame_id;  // empty: the name
  };
  explicit FrameRecording(const std::vector<Camera>& cameras);
  FrameRecording(const FrameRecording&) = delete;
  FrameRecording& operator=(const FrameRecording&) = delete;

  // The recorder of `camera`, sharing ownership of this object; null for
  // an undeclared name.
  static std::shared_ptr<CameraRecorder> recorder(const std::shared_ptr<FrameRecording>& self,
                                                  std::string_view camera);

  // The generation frames are admitted under now; 0 while no episode file
  // is open. Any thread; sequentially consistent with open() and close().
  std::uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }

  // The reducer: starts admitting frames for a new episode file and returns
  // its generation; stops admitting.
  std::uint64_t open();
  void close();
  // The reducer, after close(): waits until no admitted frame is in flight,
  // the uplink thread has ended, or `bound` has passed. True when nothing
  // is left in flight.
  bool settle(std::chrono::nanoseconds bound = kSettleBound) const;
  // The reducer: the next encoded frame, if any.
  std::optional<RecordedFrame> try_take();

  // The uplink thread, as it ends: nothing more will be encoded.
  void encoder_gone() { encoder_gone_.store(true, std::memory_order_release); }

  // Per camera, in declaration order.
  const std::vector<std::unique_ptr<CameraRecorder>>& cameras() const { return cameras_; }

 private:
  friend class CameraRecorder;
  bool deliver(RecordedFrame frame);

  std::vector<std::unique_ptr<CameraRecorder>> cameras_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t last_generation_ = 0;  // the reducer's only
  std::atomic<bool> encoder_gone_{false};
  // Frames sent and not yet taken. Relaxed: a bound, not an ordering; the
  // channel's lock carries the frames.
  std::atomic<std::size_t> backlog_{0};
  // Both ends are made once, in the constructor.
  std::optional<ingest::Sender<RecordedFrame>> tx_;
  std::optional<ingest::Receiver<RecordedFrame>> rx_;
};

// Checks settings for `camera` the way Session::record_camera does: fps 0
// or a rate above 0 and at most 1e9 (InvalidRecordRate), quality 1 to 100
// (InvalidRecordQuality).
std::optional<RuntimeError> check_record_settings(std::string_view camera, const RecordSettings& settings);

// One camera's entry in the file's frame counts:
// {"recorded":N,"dropped":M,"fps":R}, the rate the recording was set to when
// the episode closed (left out when it was off by then), so that a reader
// need not guess it from the frames' times.
std::string frame_counts(std::uint64_t recorded, std::uint64_t dropped, double fps);

// The image message of one encoded frame: its session time as the
// timestamp, the frame id, the JPEG bytes and format "jpeg".
foxglove::CompressedImage compressed_image(std::int64_t t_ns, std::string_view frame_id,
                                           std::span<const std::uint8_t> jpeg);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_FRAME_RECORDING_H_
