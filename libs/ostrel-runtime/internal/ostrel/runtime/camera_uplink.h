// Camera uplink: published camera frames to the media plane, sampled stills
// to the control plane, and recorded frames to the episode files.
//
// Each declared camera that has somewhere to send its frames owns one
// CameraUplink (in a session with a recording directory, every camera: its
// frames may be recorded, frame_recording.h). Session::publish_frame hands every frame to
// admit_and_enqueue() on the integrator's thread, which does only the cheap
// part: it numbers the frame, makes it the camera's still candidate, admits
// it to the video queue at most once per uplink interval, and queues it (4
// frames at most; the oldest go first). The pixels are shared by reference
// count, never copied or encoded there.
//
// One thread, "ostrel-media-uplink" (MediaUplink below), serves every camera
// in turn: it publishes each camera's track with its first frame, encodes
// queued frames (raw passthrough) and pushes them to the media plane, and,
// while the control plane has accepted "ostrel.v0.obs.stills", JPEG-encodes
// the newest candidate at most still_fps times per second of frame time and
// sends it as a FrameStill observation. For a camera being recorded it also
// JPEG-encodes the recorder's queued frames and hands them to the reducer.
// Its failures are dropped frames logged as warnings (log.h); recorded
// frames it drops are counted as well.
//
// Ownership: build_camera_uplink() makes an uplink; the session handle and
// the uplink thread share it by reference count.
// Thread safety: admit_and_enqueue() may be called from any number of
// threads at once. take_frame(), take_still() and the track slot belong to
// the uplink thread. Each uplink has three mutexes (queue, track, still
// slot); none is ever held together with another lock.
#ifndef OSTREL_RUNTIME_CAMERA_UPLINK_H_
#define OSTREL_RUNTIME_CAMERA_UPLINK_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/media/bytes.h"
#include "ostrel/media/encode.h"
#include "ostrel/media/interface.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/frame_recording.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/types/mutex.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::runtime {

// One frame waiting for the uplink thread (in the queue or as the still
// candidate): RGB8 pixels, width x height x 3 bytes.
struct QueuedFrame {
  media::SharedBytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t t_ns = 0;        // session time of publication
  std::uint64_t frame_seq = 0;  // the camera's frame number, from 1
};

class CameraUplink {
 public:
  // Frames the video queue holds at most.
  static constexpr std::size_t kQueueDepth = 4;
  // The JPEG quality of stills.
  static constexpr std::uint8_t kStillQuality = 80;

  // Prefer build_camera_uplink(), which reads the declaration.
  // fps <= 0 means no rate limit; still_fps <= 0 means no stills; a null
  // recorder means the camera's frames are never recorded.
  CameraUplink(std::string name, double fps, double still_fps, bool media,
               std::shared_ptr<CameraRecorder> recorder = nullptr);
  CameraUplink(const CameraUplink&) = delete;
  CameraUplink& operator=(const CameraUplink&) = delete;

  // The integrator's side (Session::publish_frame): takes the frame over;
  // t_ns is the session time of publication. Never fails and never copies
  // the pixels; a frame refused by the rate limit, or pushed out of a full
  // queue, is released silently. A camera being recorded offers the frame
  // to its recorder too.
  void admit_and_enqueue(std::int64_t t_ns, media::SharedBytes pixels, std::uint32_t width, std::uint32_t height);

  // The uplink thread's side.
  // From now on every frame that leaves work for the uplink thread (queued,
  // made the still candidate, or offered to a recording) rings `bell`.
  void ring_on_frame(std::shared_ptr<ingest::Doorbell> bell);
  // The oldest queued frame, if any.
  std::optional<QueuedFrame> take_frame();
  // The still candidate, if there is one and it lies at least one still
  // interval of frame time after the last still taken (or none was taken
  // yet). Taking it advances the last still's time, whatever becomes of it.
  std::optional<QueuedFrame> take_still();

  // The track identifier, publishing the track with `plane` first when none
  // is set. A failed publication leaves it unset, so the next call tries
  // again. Only the uplink thread calls this.
  std::expected<std::string, media::MediaError> track(media::MediaPlane& plane);

  // Whether a published frame goes anywhere now: to the media plane, to
  // the still slot, or to a recording.
  bool takes_frames() const { return media_ || still_fps_ > 0 || (recorder_ && recorder_->recording()); }

  const std::string& name() const { return name_; }
  // Null when the session records nothing.
  CameraRecorder* recorder() const { return recorder_.get(); }
  double fps() const { return fps_; }
  double still_fps() const { return still_fps_; }
  bool media() const { return media_; }
  // The admission interval (0: every frame) and the still interval.
  std::int64_t interval_ns() const { return interval_ns_; }
  std::int64_t still_interval_ns() const { return still_interval_ns_; }
  // Frames numbered so far.
  std::uint64_t frames_numbered() const { return frame_counter_.load(std::memory_order_relaxed); }
  // Frames waiting in the queue now.
  std::size_t queued() const;

 private:
  const std::string name_;
  const double fps_;
  const double still_fps_;
  const bool media_;
  const std::int64_t interval_ns_;
  const std::int64_t still_interval_ns_;
  const std::shared_ptr<CameraRecorder> recorder_;

  // Admits a frame of time t_ns to the video queue under the rate limit.
  bool admit_video(std::int64_t t_ns);
  // The uplink thread's doorbell, once it runs. Publishers ring it under
  // bell_mu_ (a brief, rarely contended lock: the uplink thread takes it once).
  types::Mutex bell_mu_;
  std::shared_ptr<ingest::Doorbell> bell_ GUARDED_BY(bell_mu_);

  // Numbers frames. Relaxed: the number orders nothing else; the frame
  // itself travels under the queue's or the still slot's mutex.
  std::atomic<std::uint64_t> frame_counter_{0};
  // Session time of the last admitted frame; kNever before the first.
  // Advanced by compare-and-swap so that concurrent publishers admit at most
  // one frame per interval. Relaxed: it guards no other data.
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> last_admitted_{kNever};

  mutable types::Mutex queue_mu_;
  std::deque<QueuedFrame> queue_ GUARDED_BY(queue_mu_);

  types::Mutex track_mu_;
  std::optional<std::string> track_ GUARDED_BY(track_mu_);

  types::Mutex still_mu_;
  std::optional<QueuedFrame> candidate_ GUARDED_BY(still_mu_);
  std::optional<std::int64_t> last_still_t_ GUARDED_BY(still_mu_);
};

// The uplink of one declared camera, given whether a media plane is wired.
// With media and a declared uplink policy: an fps not above 0 fails with
// InvalidUplinkFps, then an H.264 encoding with UnsupportedUplinkEncoding;
// otherwise the declared fps limits the rate. Without media or an uplink
// policy there is no rate limit. A still_fps above 0 asks for stills, unless
// `stills_wired` is false (nothing would send them). `recorder` records the
// camera's frames when the integrator asks for it.
std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_camera_uplink(
    const v0::CameraDescription& camera, bool media_wired, bool stills_wired = true,
    std::shared_ptr<CameraRecorder> recorder = nullptr);

// What the uplink thread works with.
struct MediaUplinkParts {
  std::vector<std::shared_ptr<CameraUplink>> cameras;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<media::MediaPlane> media;                   // null: no video
  std::shared_ptr<controlplane::ControlPlaneClient> client;  // null: no stills
  std::shared_ptr<FrameRecording> frames;                    // null: nothing recorded
};

// The body of "ostrel-media-uplink".
// Thread safety: one thread at a time (its own).
class MediaUplink {
 public:
  explicit MediaUplink(MediaUplinkParts parts) : p_(std::move(parts)) {}

  // One pass over every camera: at most one queued frame and one still each.
  // Nothing when the mirror shows shutdown; otherwise whether the pass took
  // a frame or a still from any camera.
  std::optional<bool> pass();
  // Passes until shutdown, sleeping after a pass without work until a frame
  // comes or shutdown (20 ms at most while stills wait for the plane);
  // then drops the frames still waiting to be recorded (counted) and tells
  // the recording that nothing more will be encoded.
  void run();

 private:
  bool pump_media_frame(CameraUplink& camera);
  bool pump_still(CameraUplink& camera, const Status& status);
  bool pump_record(CameraUplink& camera);

  MediaUplinkParts p_;
  // Per camera name, created on first use and kept for the thread's life.
  std::map<std::string, std::unique_ptr<media::VideoEncoder>, std::less<>> video_encoders_;
  std::map<std::string, std::unique_ptr<media::JpegEncoder>, std::less<>> still_encoders_;
  // Remade when a camera's frame size or recording quality changes.
  std::map<std::string, std::unique_ptr<media::JpegEncoder>, std::less<>> record_encoders_;
};

// Starts "ostrel-media-uplink" running MediaUplink(parts).run().
// Fatal("spawn media uplink") when the operating system refuses the thread.
std::expected<std::thread, RuntimeError> spawn_media_uplink(MediaUplinkParts parts);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_CAMERA_UPLINK_H_
