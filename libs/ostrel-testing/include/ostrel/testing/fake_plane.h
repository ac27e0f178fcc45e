// RecordingPlaneSink: a PlaneSink that keeps everything it is sent, for tests
// of the reducer and the pumps without a control-plane client.
//
// Thread safety: every member may be called from any thread.
#ifndef OSTREL_TESTING_FAKE_PLANE_H_
#define OSTREL_TESTING_FAKE_PLANE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "ostrel/runtime/plane_sink.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime::testing {

class RecordingPlaneSink final : public PlaneSink {
 public:
  void send(controlplane::ClientMsg msg) override {
    {
      types::MutexLock lock(mu_);
      sent_.push_back(std::move(msg));
    }
    cv_.notify_all();
  }

  std::vector<controlplane::ClientMsg> sent() const {
    types::MutexLock lock(mu_);
    return sent_;
  }
  // The episode events sent, in order.
  std::vector<v0::EpisodeEvent> events() const { return gate_arm(&v0::GateClientMessage::has_event, &v0::GateClientMessage::event); }
  // The directive acks sent, in order.
  std::vector<v0::DirectiveAck> acks() const { return gate_arm(&v0::GateClientMessage::has_ack, &v0::GateClientMessage::ack); }
  // The observation updates sent, in order.
  std::vector<v0::ObservationUpdate> observations() const {
    types::MutexLock lock(mu_);
    std::vector<v0::ObservationUpdate> out;
    for (const auto& msg : sent_) {
      if (const auto* o = std::get_if<v0::ObservationUpdate>(&msg)) out.push_back(*o);
    }
    return out;
  }

  // Waits until pred(sent messages) holds. False on time-out.
  bool wait_until(const std::function<bool(const std::vector<controlplane::ClientMsg>&)>& pred,
                  std::chrono::milliseconds timeout) const {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return pred(sent_); });
  }

  void clear() {
    types::MutexLock lock(mu_);
    sent_.clear();
  }

 private:
  template <class T>
  std::vector<T> gate_arm(bool (v0::GateClientMessage::*has)() const,
                          const T& (v0::GateClientMessage::*get)() const) const {
    types::MutexLock lock(mu_);
    std::vector<T> out;
    for (const auto& msg : sent_) {
      const auto* gate = std::get_if<v0::GateClientMessage>(&msg);
      if (gate != nullptr && (gate->*has)()) out.push_back((gate->*get)());
    }
    return out;
  }

  mutable types::Mutex mu_;
  mutable types::CondVar cv_;
  std::vector<controlplane::ClientMsg> sent_ GUARDED_BY(mu_);
};

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_TESTING_FAKE_PLANE_H_
