#include "ostrel/runtime/frame_recording.h"

#include <thread>
#include <utility>

#include "numbers.h"

namespace ostrel::runtime {

namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;

}  // namespace

CameraRecorder::CameraRecorder(FrameRecording& owner, std::string camera, std::string frame_id)
    : owner_(owner), camera_(std::move(camera)), frame_id_(frame_id.empty() ? camera_ : std::move(frame_id)) {}

void CameraRecorder::configure(RecordSettings settings) {
  quality_.store(static_cast<int>(settings.quality), std::memory_order_relaxed);
  fps_.store(settings.fps, std::memory_order_relaxed);
  next_due_.store(kNever, std::memory_order_relaxed);
  interval_ns_.store(settings.fps > 0 ? detail::interval_for(settings.fps) : -1, std::memory_order_relaxed);
}

void CameraRecorder::offer(std::int64_t t_ns, const media::SharedBytes& pixels, std::uint32_t width,
                           std::uint32_t height) {
  const std::int64_t interval = interval_ns_.load(std::memory_order_relaxed);
  if (interval < 0) return;
  // A frame up to a quarter interval early takes its grid point, so that a
  // camera publishing at the recorded rate keeps every frame despite jitter.
  const std::int64_t slack = interval / 4;
  std::int64_t due = next_due_.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    if (due != kNever && t_ns < due - slack) return;  // not yet
    // A frame late by a whole interval or more (a gap in the camera's
    // frames) restarts the grid from itself; a frame late by less keeps the
    // grid, so the rate holds on average whatever the camera's own rate.
    const bool restart = due == kNever || t_ns - due >= interval;
    next = (restart ? t_ns : due) + interval;
  } while (!next_due_.compare_exchange_weak(due, next, std::memory_order_relaxed));

  // Counted in flight before the generation is read, so that a reducer
  // closing the generation either sees this frame in flight or this call
  // sees the generation closed (both sequentially consistent).
  in_flight_.fetch_add(1, std::memory_order_seq_cst);
  const std::uint64_t generation = owner_.generation();
  if (generation == 0) {
    in_flight_.fetch_sub(1, std::memory_order_release);
    return;
  }
  std::optional<RecordFrame> pushed_out;
  {
    types::MutexLock lock(mu_);
    if (queue_.size() >= kQueueDepth) {
      pushed_out = std::move(queue_.front());
      queue_.pop_front();
    }
    queue_.push_back(RecordFrame{pixels, width, height, t_ns, generation, quality_.load(std::memory_order_relaxed)});
  }
  if (pushed_out) count_drop();  // its pixels are released here, outside the lock
}

std::optional<RecordFrame> CameraRecorder::take() {
  types::MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  RecordFrame frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

bool CameraRecorder::deliver(RecordedFrame frame) {
  const bool delivered = owner_.deliver(std::move(frame));
  if (!delivered) {
    count_drop();
    return false;
  }
  // After the send: a reducer that sees nothing in flight finds the frame in
  // the channel (whose lock orders the two).
  in_flight_.fetch_sub(1, std::memory_order_release);
  return true;
}

void CameraRecorder::drop_taken() { count_drop(); }

void CameraRecorder::drop_queued() {
  std::deque<RecordFrame> dropped;
  {
    types::MutexLock lock(mu_);
    dropped.swap(queue_);
  }
  for (std::size_t i = 0; i < dropped.size(); ++i) count_drop();
}

void CameraRecorder::count_drop() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  in_flight_.fetch_sub(1, std::memory_order_release);
}

FrameRecording::FrameRecording(const std::vector<Camera>& cameras) {
  auto [tx, rx] = ingest::make_channel<RecordedFrame>();
  tx_ = std::move(tx);
  rx_.emplace(std::move(rx));
  cameras_.reserve(cameras.size());
  for (const Camera& camera : cameras) {
    cameras_.push_back(std::make_unique<CameraRecorder>(*this, camera.name, camera.frame_id));
  }
}

std::shared_ptr<CameraRecorder> FrameRecording::recorder(const std::shared_ptr<FrameRecording>& self,
                                                         std::string_view camera) {
  for (const std::unique_ptr<CameraRecorder>& recorder : self->cameras_) {
    // Shares ownership of the whole: the recorder lives inside it.
    if (recorder->camera() == camera) return std::shared_ptr<CameraRecorder>(self, recorder.get());
  }
  return nullptr;
}

std::uint64_t FrameRecording::open() {
  generation_.store(++last_generation_, std::memory_order_seq_cst);
  return last_generation_;
}

void FrameRecording::close() { generation_.store(0, std::memory_order_seq_cst); }

bool FrameRecording::settle(std::chrono::nanoseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool idle = true;
    for (const std::unique_ptr<CameraRecorder>& recorder : cameras_) idle = idle && recorder->in_flight() == 0;
    if (idle) return true;
    if (encoder_gone_.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) return false;
    // The uplink thread encodes a frame in a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FrameRecording::deliver(RecordedFrame frame) {
  if (backlog_.fetch_add(1, std::memory_order_relaxed) >= kMaxBacklog) {
    backlog_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (!tx_->send(std::move(frame))) {  // the reducer is gone
    backlog_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::optional<RecordedFrame> FrameRecording::try_take() {
  auto frame = rx_->try_recv();
  if (!frame) return std::nullopt;
  backlog_.fetch_sub(1, std::memory_order_relaxed);
  return std::move(*frame);
}

std::optional<RuntimeError> check_record_settings(std::string_view camera, const RecordSettings& settings) {
  // One frame a nanosecond at most: the interval is at least 1 ns.
  if (!(settings.fps >= 0 && settings.fps <= 1e9)) {
    return RuntimeError::InvalidRecordRate{std::string(camera), settings.fps};
  }
  if (settings.quality < 1 || settings.quality > 100) {
    return RuntimeError::InvalidRecordQuality{std::string(camera), settings.quality};
  }
  return std::nullopt;
}

std::string frame_counts(std::uint64_t recorded, std::uint64_t dropped, double fps) {
  std::string out = "{\"recorded\":" + std::to_string(recorded) + ",\"dropped\":" + std::to_string(dropped);
  if (fps > 0) out += ",\"fps\":" + detail::plain_number(fps);
  return out + "}";
}

foxglove::CompressedImage compressed_image(std::int64_t t_ns, std::string_view frame_id,
                                           std::span<const std::uint8_t> jpeg) {
  foxglove::CompressedImage image;
  // Floor division: nanos stay within [0, 1e9) for times before the anchor too.
  std::int64_t seconds = t_ns / kNsPerS;
  std::int64_t nanos = t_ns % kNsPerS;
  if (nanos < 0) {
    nanos += kNsPerS;
    --seconds;
  }
  image.mutable_timestamp()->set_seconds(seconds);
  image.mutable_timestamp()->set_nanos(static_cast<std::int32_t>(nanos));
  image.set_frame_id(std::string(frame_id));
  image.set_data(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  image.set_format("jpeg");
  return image;
}

}  // namespace ostrel::runtime
