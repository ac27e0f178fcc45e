// How soon the session's threads act on an event, with nothing polling for
// it: each sample is taken with the threads concerned idle, so the figure is
// the wake-up and the work, not a polling interval.
//
// ChunkToIntake: an intervention chunk handed to the control-plane client as
// its connection's transport delivers one (an in-process fake transport), to
// the moment the ticking caller's Episode::gate hands its step out (the step
// is due on arrival; the caller ticks back to back while it waits):
//   chunk_p50_us, chunk_p99_us, chunk_max_us, samples
// BypassDueToSend: with the caller stalled and the gate in BYPASS, one
// single-step chunk at a time is pushed through the session's test hook, due
// 20 ms (the playout delay) after the push; the figure is the time from that
// due time to the send verb's call:
//   bypass_p50_us, bypass_p99_us, bypass_max_us, samples
// HostWake: the floor under both, one condition-variable hand-off between two
// bare threads after the same idle pause; a path that wakes n threads in turn
// cannot beat n of these:
//   wake_p50_us, wake_p99_us, wake_max_us, samples
// All three wait a random 1-3 ms between samples, so the threads are asleep
// when the next one comes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_robot.h"
#include "host_wake.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/session.h"
#include "ostrel/runtime/session_testing.h"
#include "ostrel/testing/fake_transport.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

using bench::kJoints;
using bench::pause_between_samples;
using bench::seven_joint_robot;
constexpr int kSamples = 500;
constexpr std::int64_t kPlayoutNs = 20'000'000;

class OkUnit final : public runtime::UnitVerb {
 public:
  runtime::VerbResult call() override { return {}; }
};

// Notes when each send call came.
class TimedSend final : public runtime::SendVerb {
 public:
  runtime::VerbResult send(std::shared_ptr<const types::ActionChunk>) override {
    const auto t = Clock::now();
    {
      std::lock_guard lock(mu_);
      calls_.push_back(t);
    }
    cv_.notify_all();
    return {};
  }
  // The time of the n-th call (from 1), waiting up to 1 s for it.
  std::optional<Clock::time_point> wait_call(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return calls_.size() >= n; })) return std::nullopt;
    return calls_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> calls_;  // guarded by mu_
};

v0::ActionChunk one_step(std::uint64_t seq, std::int64_t offset_ns) {
  v0::ActionChunk chunk;
  v0::Action* step = chunk.add_actions();
  for (int j = 0; j < kJoints; ++j) step->mutable_joint_position()->add_values(0.001 * static_cast<double>(seq) + j);
  step->set_t_offset_ns(offset_ns);
  chunk.set_seq(seq);
  chunk.set_source_id("bench");
  return chunk;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const char* prefix, const std::vector<double>& us) {
  const std::string p(prefix);
  state.counters[p + "_p50_us"] = percentile(us, 0.5);
  state.counters[p + "_p99_us"] = percentile(us, 0.99);
  state.counters[p + "_max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["samples"] = static_cast<double>(us.size());
}

// Ticks until the gate shows `kind`, for at most 5 s.
bool tick_until(runtime::Episode& episode, const std::vector<double>& action, std::string_view kind) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (episode.gate(action, std::nullopt, {}).kind() != kind) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An episode, ticked once, under an engaged teleoperator's claim with the
// intervention plan in place; none (the benchmark skipped) on failure.
std::optional<runtime::Episode> claimed_episode(benchmark::State& state, const runtime::Session& session,
                                               const std::vector<double>& action) {
  auto episode = session.start_episode_with("bench");
  if (!episode) {
    state.SkipWithError(episode.error().message().c_str());
    return std::nullopt;
  }
  episode->gate(action, std::nullopt, {});
  runtime::SessionTesting::grant_and_engage(session, types::ClaimId("bench-claim"), types::SharedStr("teleop"),
                                            types::ActorKind::Teleoperator);
  if (!tick_until(*episode, action, "hold")) {
    state.SkipWithError("the intervention plan never came");
    return std::nullopt;
  }
  return std::move(*episode);
}

void ChunkToIntake(benchmark::State& state) {
  for (auto _ : state) {
    auto transport = std::make_shared<controlplane::testing::FakeTransport>();
    transport->set_otherwise(controlplane::testing::FakeTransport::accept());
    runtime::ControlRegistry registry;
    registry.send = std::make_shared<TimedSend>();
    registry.hold = std::make_shared<OkUnit>();
    auto session = runtime::SessionBuilder("bench")
                       .robot(seven_joint_robot())
                       .control(std::move(registry))
                       .transport(transport)
                       .build();
    if (!session) {
      state.SkipWithError(session.error().message().c_str());
      return;
    }
    auto end = transport->next_connection(std::chrono::milliseconds(10'000));
    if (!end) {
      state.SkipWithError("the client did not connect");
      return;
    }
    v0::RegisterResponse registered;
    registered.set_session_id("bench");
    end->to_client->send(registered);
    const std::vector<double> action(kJoints, 0.1);
    std::optional<runtime::Episode> episode = claimed_episode(state, *session, action);
    if (!episode) return;
    std::mt19937 rng(7);
    std::vector<double> us;
    for (int i = 0; i < kSamples; ++i) {
      v0::GateServerMessage msg;
      *msg.mutable_intervention_chunk() = one_step(static_cast<std::uint64_t>(i) + 1, -100'000'000);
      const auto t0 = Clock::now();
      end->to_client->send(std::move(msg));
      while (episode->gate(action, std::nullopt, {}).kind() != "substitute") {
        if (Clock::now() - t0 > std::chrono::seconds(1)) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // Keep the caller fresh meanwhile: tick every millisecond of the pause.
      for (int k = 0; k < 2; ++k) {
        pause_between_samples(rng);
        episode->gate(action, std::nullopt, {});
      }
    }
    report(state, "chunk", us);
    session->shutdown();
  }
}
BENCHMARK(ChunkToIntake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BypassDueToSend(benchmark::State& state) {
  for (auto _ : state) {
    auto send = std::make_shared<TimedSend>();
    runtime::ControlRegistry registry;
    registry.send = send;
    registry.hold = std::make_shared<OkUnit>();
    auto session = runtime::SessionBuilder("bench").robot(seven_joint_robot()).control(std::move(registry)).build();
    if (!session) {
      state.SkipWithError(session.error().message().c_str());
      return;
    }
    const std::vector<double> action(kJoints, 0.1);
    std::optional<runtime::Episode> episode = claimed_episode(state, *session, action);
    if (!episode) return;
    // The caller stops ticking: after its stall the runtime drives the robot.
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (session->status().gate_mode != static_cast<std::uint8_t>(fsm::GateMode::Bypass)) {
      if (Clock::now() > give_up) {
        state.SkipWithError("the gate never went to BYPASS");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::mt19937 rng(11);
    std::vector<double> us;
    for (int i = 0; i < kSamples; ++i) {
      const auto pushed = Clock::now();
      runtime::SessionTesting::push_intervention_chunk(*session, one_step(static_cast<std::uint64_t>(i) + 1, 0));
      const std::optional<Clock::time_point> sent = send->wait_call(static_cast<std::size_t>(i) + 1);
      if (!sent) {
        state.SkipWithError("a step was never sent");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(*sent - (pushed + std::chrono::nanoseconds(kPlayoutNs)))
                       .count());
      pause_between_samples(rng);
    }
    report(state, "bypass", us);
    session->shutdown();
  }
}
BENCHMARK(BypassDueToSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void HostWake(benchmark::State& state) {
  for (auto _ : state) report(state, "wake", bench::host_wake_us(kSamples));
}
BENCHMARK(HostWake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
