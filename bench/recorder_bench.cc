// The reducer's turn time under a 1 kHz control loop, recording on and off.
//
// ReducerTurn1kHz/recording:{0,1} drives a reducer rig (the test support's
// Rig) on this thread the way its loop runs: a turn every 20 ms (drain the
// gate's records into the open episode's files, look at the open chunk's
// age, fire timers), while a second thread ticks the episode's gate at 1 kHz
// with a two-joint action and observation, for 20 s. With recording, each
// record is moved to the file's recording thread, which makes it an action
// and an observation in the MCAP file, whose chunks close at 1 MiB or at a
// second old; without, the reducer only drains the ring. The rig's manual
// clock follows the real one.
//   turn_p50_us, turn_p99_us, turn_p999_us, turn_max_us   one turn's time
//   turns, ticks, records_dropped (must be 0), mcap_mb
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "ostrel/testing/rig.h"

namespace {

using namespace ostrel;
namespace rt = ostrel::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLoop{20};
constexpr std::chrono::milliseconds kTurn{20};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void ReducerTurn1kHz(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  for (auto _ : state) {
    rt::testing::Rig rig({.recording = recording, .client = false});
    rig.inject(rt::testing::in::open("ep-bench", rig.now()));
    rig.inject(rt::testing::in::reset_ok(rig.now()));
    rig.inject(rt::testing::in::first_tick(rig.now()));
    gate::Gate gate = rig.start_gate();

    const std::int64_t t0 = rig.now();
    const auto start = Clock::now();
    const auto follow = [&] {
      rig.clock->set(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    };
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      double action[] = {0.1, 0.2};
      double obs[] = {0.3, 0.4};
      auto next = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        if (Clock::now() - next > std::chrono::milliseconds(5)) next = Clock::now();  // no catch-up bursts
        action[0] += 1e-4;
        obs[0] += 1e-4;
        benchmark::DoNotOptimize(gate.gate(action, std::nullopt, std::span<const double>(obs)));
      }
    });

    std::vector<double> turn_us;
    auto next = start;
    while (Clock::now() - start < kLoop) {
      next += kTurn;
      std::this_thread::sleep_until(next);
      follow();
      const auto a = Clock::now();
      rig.turn();
      turn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    stop = true;
    loop.join();
    follow();
    rig.inject(rt::testing::in::terminate(fsm::TerminalOutcome::Success, rig.now()));

    std::sort(turn_us.begin(), turn_us.end());
    state.counters["turns"] = static_cast<double>(turn_us.size());
    state.counters["ticks"] = static_cast<double>(gate.tick_count());
    state.counters["records_dropped"] = static_cast<double>(gate.records_dropped());
    state.counters["turn_p50_us"] = percentile(turn_us, 0.50);
    state.counters["turn_p99_us"] = percentile(turn_us, 0.99);
    state.counters["turn_p999_us"] = percentile(turn_us, 0.999);
    state.counters["turn_max_us"] = turn_us.empty() ? 0 : turn_us.back();
    std::error_code ec;
    const auto size = std::filesystem::file_size(rig.file("ep-bench.mcap"), ec);
    state.counters["mcap_mb"] = ec ? 0 : static_cast<double>(size) / 1e6;
  }
}
BENCHMARK(ReducerTurn1kHz)->Arg(0)->Arg(1)->ArgName("recording")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
