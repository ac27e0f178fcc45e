/*
 * Carries camera frames from capture to three destinations: the media plane as video, the control
 * plane as JPEG stills, and the episode recording. Each CameraUplink takes frames on the
 * producer's thread. It offers them to the recorder, keeps only the newest still candidate, and
 * admits video at the declared rate into a bounded queue. It then rings a shared doorbell.
 * MediaUplink runs on "ostrel-media-uplink" and drains every camera once per pass, creating
 * encoders per camera as frames first appear. It sleeps on the doorbell when a pass finds no work
 * and ends when the mirror reports shutdown.
 */
#include "ostrel/runtime/camera_uplink.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "ostrel/ingest/thread.h"
#include "ostrel/runtime/log.h"
#include "ostrel/v0/services.pb.h"
#include "numbers.h"

namespace ostrel::runtime {

namespace {

// How often an idle uplink with a still camera looks at the mirror while the
// control plane has not (yet) accepted stills.
constexpr std::chrono::milliseconds kStillsRecheck{20};

using detail::interval_for;

// Used as the upper clamp in saturating_sub.
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
// Video travels raw (passthrough), which ignores the quality.
constexpr std::uint8_t kVideoQuality = 80;

// On overflow the result is clamped rather than wrapped. a - b can exceed the maximum only when b
// is negative, so that case returns kMaxNs and the other returns the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxNs : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Encoders take 16-bit sizes. A width of 70000, for example, becomes 65535.
std::uint16_t clamp_dimension(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

void warn(std::string_view message, const std::string& camera, const media::MediaError& error) {
  log_warning(message, {{"camera", camera}, {"error", error.message()}});
}

}  // namespace

// A non-positive rate, or NaN (which fails the > 0 test), is stored as 0.
CameraUplink::CameraUplink(std::string name, double fps, double still_fps, bool media,
                           std::shared_ptr<CameraRecorder> recorder)
    : name_(std::move(name)),
      fps_(fps > 0 ? fps : 0),
      still_fps_(still_fps > 0 ? still_fps : 0),
      media_(media),
      interval_ns_(interval_for(fps_)),
      still_interval_ns_(interval_for(still_fps_)),
      recorder_(std::move(recorder)) {}

void CameraUplink::admit_and_enqueue(std::int64_t t_ns, media::SharedBytes pixels, std::uint32_t width,
                                     std::uint32_t height) {
  // The sequence starts at 1 and counts every offered frame. A still's frame_seq therefore shows
  // how many frames passed since the previous still.
  const std::uint64_t seq = frame_counter_.fetch_add(1, std::memory_order_relaxed) + 1;

  bool work = false;  // for the uplink thread
  // The recorder gets its own handle to the pixels before they may be moved into the video queue
  // below.
  if (recorder_ && recorder_->recording()) {
    recorder_->offer(t_ns, pixels, width, height);
    work = true;
  }

  if (still_fps_ > 0) {
    // Only the newest frame is kept as the still candidate. take_still decides later whether
    // enough time has passed.
    std::optional<QueuedFrame> replaced = QueuedFrame{pixels, width, height, t_ns, seq};
    {
      types::MutexLock lock(still_mu_);
      candidate_.swap(replaced);
    }
    work = true;
    // The previous candidate is released here, outside the lock.
  }

  if (media_ && admit_video(t_ns)) {
    // Declared outside the lock, so the evicted frame is released only after queue_mu_ is
    // unlocked.
    std::optional<QueuedFrame> dropped;
    {
      types::MutexLock lock(queue_mu_);
      // A full queue drops its oldest frame, so video lags by at most kQueueDepth frames.
      if (queue_.size() >= kQueueDepth) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
      }
      queue_.push_back(QueuedFrame{std::move(pixels), width, height, t_ns, seq});
    }
    work = true;
  }
  // A frame that nothing wanted rings nothing, so the uplink thread does not wake for it.
  if (work) {
    types::MutexLock lock(bell_mu_);
    if (bell_) bell_->ring();
  }
}

bool CameraUplink::admit_video(std::int64_t t_ns) {
  // A zero rate admits every frame.
  if (interval_ns_ <= 0) return true;
  std::int64_t last = last_admitted_.load(std::memory_order_relaxed);
  // The compare-exchange loop lets producers race safely: only one frame can claim each interval.
  // For example, with a 33 ms interval and the last frame at 100 ms, a frame at 120 ms is refused
  // and one at 140 ms is admitted, which sets the last time to 140 ms.
  do {
    if (last != kNever && saturating_sub(t_ns, last) < interval_ns_) return false;
  } while (!last_admitted_.compare_exchange_weak(last, t_ns, std::memory_order_relaxed));
  return true;
}

void CameraUplink::ring_on_frame(std::shared_ptr<ingest::Doorbell> bell) {
  types::MutexLock lock(bell_mu_);
  bell_ = std::move(bell);
}

std::optional<QueuedFrame> CameraUplink::take_frame() {
  types::MutexLock lock(queue_mu_);
  if (queue_.empty()) return std::nullopt;
  QueuedFrame frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

std::size_t CameraUplink::queued() const {
  types::MutexLock lock(queue_mu_);
  return queue_.size();
}

std::optional<QueuedFrame> CameraUplink::take_still() {
  types::MutexLock lock(still_mu_);
  if (!candidate_) return std::nullopt;
  // A candidate that is too soon stays in place, where a newer frame may replace it. For example,
  // at 2 stills/s a candidate 300 ms after the last still is held until one at least 500 ms after
  // it arrives.
  if (last_still_t_ && saturating_sub(candidate_->t_ns, *last_still_t_) < still_interval_ns_) return std::nullopt;
  last_still_t_ = candidate_->t_ns;
  std::optional<QueuedFrame> taken;
  taken.swap(candidate_);
  return taken;
}

std::expected<std::string, media::MediaError> CameraUplink::track(media::MediaPlane& plane) {
  // Held across publish_track: only the uplink thread takes this lock.
  types::MutexLock lock(track_mu_);
  // The track is published once and cached. A failed publish caches nothing, so the next frame
  // tries again.
  if (!track_) {
    auto published = plane.publish_track(name_);
    if (!published) return std::unexpected(std::move(published.error()));
    track_ = std::move(*published);
  }
  return *track_;
}

std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_camera_uplink(
    const v0::CameraDescription& camera, bool media_wired, bool stills_wired, std::shared_ptr<CameraRecorder> recorder) {
  // Video fps is used only with a media plane and a declared uplink. A non-positive rate or H264
  // fails the build.
  double fps = 0;
  if (media_wired && camera.stream().has_uplink()) {
    const v0::StreamPolicy::UplinkPolicy& uplink = camera.stream().uplink();
    if (!(uplink.fps() > 0)) return std::unexpected(RuntimeError::InvalidUplinkFps{camera.name(), uplink.fps()});
    if (uplink.encoding() == v0::CAMERA_ENCODING_H264) {
      return std::unexpected(RuntimeError::UnsupportedUplinkEncoding{camera.name(), "H264"});
    }
    fps = uplink.fps();
  }
  // The still rate is kept only when stills are wired. Negative values become 0 in the
  // constructor.
  const double still_fps = stills_wired && camera.stream().has_still_fps() ? camera.stream().still_fps() : 0;
  return std::make_shared<CameraUplink>(camera.name(), fps, still_fps, media_wired, std::move(recorder));
}

std::optional<bool> MediaUplink::pass() {
  // Shutdown ends the thread. Otherwise the result says whether any camera had work, which decides
  // whether the loop sleeps.
  const Status status = p_.mirror->read();
  if (status.shutdown) return std::nullopt;
  bool worked = false;
  for (const std::shared_ptr<CameraUplink>& camera : p_.cameras) {
    // Each pump call comes before the ||, so it always runs. Every camera gets one video, one
    // still and one record step per pass.
    worked = pump_media_frame(*camera) || worked;
    worked = pump_still(*camera, status) || worked;
    worked = pump_record(*camera) || worked;
  }
  return worked;
}

bool MediaUplink::pump_media_frame(CameraUplink& camera) {
  if (!camera.media() || !p_.media) return false;
  std::optional<QueuedFrame> frame = camera.take_frame();
  if (!frame) return false;

  auto track = camera.track(*p_.media);
  // The frame is already taken off the queue, so a failed publish drops it. Returning true means
  // the pass did work and the loop runs again without sleeping.
  if (!track) {
    warn("publish_track failed; dropping frame", camera.name(), track.error());
    return true;
  }

  auto found = video_encoders_.find(camera.name());
  if (found == video_encoders_.end()) {
    // One encoder per camera, sized from that camera's first frame. If make_encoder fails, a
    // default PassthroughEncoder is used instead.
    auto made = media::make_encoder(media::EncoderKind::Passthrough, kVideoQuality,
                                    clamp_dimension(frame->width), clamp_dimension(frame->height));
    std::unique_ptr<media::VideoEncoder> encoder =
        made ? std::move(*made) : std::make_unique<media::PassthroughEncoder>();
    found = video_encoders_.emplace(camera.name(), std::move(encoder)).first;
  }

  auto encoded = found->second->encode_shared(static_cast<std::uint64_t>(frame->t_ns), frame->pixels);
  if (!encoded) {
    warn("frame encode failed; dropping frame", camera.name(), encoded.error());
    return true;
  }
  if (auto pushed = p_.media->push_frame(*track, std::move(*encoded)); !pushed) {
    warn("push_frame failed; dropping frame", camera.name(), pushed.error());
  }
  return true;
}

bool MediaUplink::pump_still(CameraUplink& camera, const Status& status) {
  // Stills need the plane to have enabled them, a client, and a positive still rate. The candidate
  // waits until then.
  if (!status.stills_enabled || !p_.client || camera.still_fps() <= 0) return false;
  std::optional<QueuedFrame> still = camera.take_still();
  if (!still) return false;

  auto found = still_encoders_.find(camera.name());
  // The still encoder is sized from the camera's first still and kept afterwards.
  if (found == still_encoders_.end()) {
    found = still_encoders_
                .emplace(camera.name(),
                         std::make_unique<media::JpegEncoder>(clamp_dimension(still->width),
                                                              clamp_dimension(still->height),
                                                              CameraUplink::kStillQuality))
                .first;
  }
  auto encoded = found->second->encode(static_cast<std::uint64_t>(still->t_ns), still->pixels.span());
  if (!encoded) {
    warn("still encode failed; dropping still", camera.name(), encoded.error());
    return true;
  }

  v0::ObservationUpdate update;
  update.set_t_ns(still->t_ns);
  v0::FrameStill* pb = update.mutable_still();
  pb->set_camera(camera.name());
  pb->set_frame_seq(still->frame_seq);
  pb->set_encoding(v0::CAMERA_ENCODING_JPEG);
  pb->set_width(still->width);
  pb->set_height(still->height);
  const media::SharedBytes& jpeg = encoded->bytes;
  pb->set_data(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  // Stills are sent as observation updates on the control-plane client, not on the media plane.
  p_.client->send(controlplane::ClientMsg(std::move(update)));
  return true;
}

bool MediaUplink::pump_record(CameraUplink& camera) {
  CameraRecorder* recorder = camera.recorder();
  if (recorder == nullptr) return false;
  std::optional<RecordFrame> taken = recorder->take();
  if (!taken) return false;
  const RecordFrame& frame = *taken;

  const std::uint16_t width = clamp_dimension(frame.width);
  const std::uint16_t height = clamp_dimension(frame.height);
  auto found = record_encoders_.find(camera.name());
  // The record encoder is rebuilt whenever the frame's size or quality differs from the current
  // one, so each recorded frame is encoded as requested.
  if (found == record_encoders_.end() || found->second->width() != width || found->second->height() != height ||
      found->second->quality() != frame.quality) {
    auto encoder = std::make_unique<media::JpegEncoder>(width, height, static_cast<std::uint8_t>(frame.quality));
    found = record_encoders_.insert_or_assign(camera.name(), std::move(encoder)).first;
  }
  auto encoded = found->second->encode(static_cast<std::uint64_t>(frame.t_ns), frame.pixels.span());
  if (!encoded) {
    warn("record encode failed; dropping frame", camera.name(), encoded.error());
    // The recorder is told that the taken frame will not be delivered.
    recorder->drop_taken();
    return true;
  }
  recorder->deliver(RecordedFrame{.generation = frame.generation,
                                  .camera = camera.name(),
                                  .t_ns = frame.t_ns,
                                  .image = compressed_image(frame.t_ns, recorder->frame_id(), encoded->bytes.span())});
  return true;
}

void MediaUplink::run() {
  // The bell is registered with the mirror and every camera before the first pass, so no shutdown
  // or frame can go unnoticed.
  auto bell = std::make_shared<ingest::Doorbell>();
  p_.mirror->ring_on_shutdown(bell);
  bool stills = false;
  for (const std::shared_ptr<CameraUplink>& camera : p_.cameras) {
    camera->ring_on_frame(bell);
    stills = stills || camera->still_fps() > 0;
  }
  stills = stills && p_.client;
  while (true) {
    // Read before the pass looks at the mirror and the cameras: a frame
    // published after any of those looks ends the wait at once.
    const std::uint64_t seen = bell->rings();
    const std::optional<bool> worked = pass();
    if (!worked) break;
    if (*worked) continue;
    // A still candidate may be waiting for the plane to accept stills, which
    // rings nothing: until it does, look again every kStillsRecheck.
    if (stills && !p_.mirror->read().stills_enabled) {
      bell->wait_for(seen, kStillsRecheck);
    } else {
      bell->wait(seen);
    }
  }
  // After shutdown, frames still queued for recording are discarded and the frame recording is
  // told that no encoder remains.
  for (const std::shared_ptr<CameraUplink>& camera : p_.cameras) {
    if (CameraRecorder* recorder = camera->recorder()) recorder->drop_queued();
  }
  if (p_.frames) p_.frames->encoder_gone();
}

std::expected<std::thread, RuntimeError> spawn_media_uplink(MediaUplinkParts parts) {
  // A thread that cannot be started throws system_error. That becomes a Fatal error for the
  // caller.
  try {
    return ingest::spawn_named("ostrel-media-uplink",
                               [uplink = MediaUplink(std::move(parts))]() mutable { uplink.run(); });
  } catch (const std::system_error&) {
    return std::unexpected(RuntimeError::Fatal{"spawn media uplink"});
  }
}

}  // namespace ostrel::runtime
