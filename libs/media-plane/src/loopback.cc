#include "ostrel/media/loopback.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "ostrel/types/mutex.h"

namespace ostrel::media {

// Channel ends are used under mu; their own locks are leaves (a channel
// never calls back into this state), so the nesting cannot deadlock.
struct LoopbackState {
  types::Mutex mu;
  std::vector<LoopbackFrame> frames GUARDED_BY(mu);
  std::vector<std::string> tracks GUARDED_BY(mu);
  // Per topic, the sending end feeding the DataRx last opened for it.
  std::array<std::optional<ingest::Sender<Payload>>, kDataTopics.size()> rx_feeds GUARDED_BY(mu);
  // Per topic, the receiving end of the DataTx last opened for it.
  std::array<std::optional<ingest::Receiver<Payload>>, kDataTopics.size()> tx_sinks GUARDED_BY(mu);
};

namespace {

std::size_t slot(DataTopic topic) { return static_cast<std::size_t>(topic); }

}  // namespace

LoopbackPair LoopbackMedia::create() {
  auto state = std::make_shared<LoopbackState>();
  LoopbackFarEnd far_end(state);
  return {std::make_shared<LoopbackMedia>(std::move(state)), std::move(far_end)};
}

std::expected<std::string, MediaError> LoopbackMedia::publish_track(std::string_view name) {
  types::MutexLock lock(state_->mu);
  state_->tracks.emplace_back(name);
  return std::string(name);
}

std::expected<void, MediaError> LoopbackMedia::push_frame(std::string_view track, EncodedFrame frame) {
  types::MutexLock lock(state_->mu);
  state_->frames.push_back({std::string(track), std::move(frame)});
  return {};
}

std::expected<DataRx, MediaError> LoopbackMedia::open_data_rx(DataTopic topic) {
  auto [tx, rx] = ingest::make_channel<Payload>();
  std::optional<ingest::Sender<Payload>> replaced(std::move(tx));
  {
    types::MutexLock lock(state_->mu);
    state_->rx_feeds[slot(topic)].swap(replaced);
  }
  // `replaced` now holds the previous feed; dropping it cuts the earlier
  // DataRx off once that receiver has drained what it already holds.
  return DataRx(std::move(rx));
}

std::expected<DataTx, MediaError> LoopbackMedia::open_data_tx(DataTopic topic) {
  auto [tx, rx] = ingest::make_channel<Payload>();
  std::optional<ingest::Receiver<Payload>> replaced(std::move(rx));
  {
    types::MutexLock lock(state_->mu);
    state_->tx_sinks[slot(topic)].swap(replaced);
  }
  // The previous end and its undelivered payloads are freed outside the lock.
  return DataTx(std::move(tx));
}

std::expected<void, MediaError> LoopbackFarEnd::push(DataTopic topic,
                                                     const google::protobuf::MessageLite& message) {
  return push_payload(topic, message.SerializeAsString());
}

std::expected<void, MediaError> LoopbackFarEnd::push_payload(DataTopic topic, Payload payload) {
  types::MutexLock lock(state_->mu);
  const std::optional<ingest::Sender<Payload>>& feed = state_->rx_feeds[slot(topic)];
  if (!feed) return std::unexpected(MediaError::topic_not_open(topic_name(topic)));
  // False only when that DataRx is gone: a console's packet to a receiver
  // that went away is lost, not an error.
  (void)feed->send(std::move(payload));
  return {};
}

std::vector<LoopbackFrame> LoopbackFarEnd::frames() const {
  types::MutexLock lock(state_->mu);
  return state_->frames;
}

std::vector<std::string> LoopbackFarEnd::tracks() const {
  types::MutexLock lock(state_->mu);
  return state_->tracks;
}

std::vector<Payload> LoopbackFarEnd::drain_sent(DataTopic topic) {
  std::vector<Payload> out;
  types::MutexLock lock(state_->mu);
  std::optional<ingest::Receiver<Payload>>& sink = state_->tx_sinks[slot(topic)];
  if (!sink) return out;
  while (auto payload = sink->try_recv()) out.push_back(std::move(*payload));
  return out;
}

}  // namespace ostrel::media
