// A whole session under a 1 kHz control loop, recording to MCAP.
//
// SessionTick1kHz builds a session with a recording directory, opens an
// episode and ticks it once per millisecond for 10 s with a 7-value action
// and a 7-value observation, then reports:
//   tick_p50_us, tick_p99_us, tick_p999_us, tick_max_us  Episode::gate latency
//   empty_p99_us, empty_p999_us   the same timing around nothing, as a
//                     baseline for what the host adds (preemption)
//   records_dropped   gate records lost to a full ring (must be 0)
//   loop_minor_faults page faults taken on the ticking thread during the loop
//   reducer_cpu_pct   CPU time of "ostrel-reducer" over the loop's wall time
//   build_ms          SessionBuilder::build
//   finalize_ms       terminate until the episode's sidecar, manifest line and
//                     MCAP footer are on disk (the reducer writes them)
//   shutdown_ms       Session::shutdown after that
//   mcap_mb           size of the episode's MCAP file
//   load1_before, load1_after   /proc/loadavg, for reading the figures
// SubstituteTick: Episode::gate handing out an intervention step. A claim is
// engaged through the session's test hooks and one already-due single-step
// chunk is pushed before every tick, as the Python session bench does, so the
// two figures can be set side by side; pass_p50_ns is a pass tick in the same
// session before the claim.
// BuildAndShutdown repeats build + shutdown to time them alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_robot.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/session.h"
#include "ostrel/runtime/session_testing.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

using bench::kJoints;
using bench::seven_joint_robot;
constexpr std::chrono::seconds kLoop{10};

class OkUnit final : public runtime::UnitVerb {
 public:
  runtime::VerbResult call() override { return {}; }
};
class OkSend final : public runtime::SendVerb {
 public:
  runtime::VerbResult send(std::shared_ptr<const types::ActionChunk>) override { return {}; }
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-session-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::expected<runtime::Session, runtime::RuntimeError> build(const std::filesystem::path& dir) {
  runtime::ControlRegistry registry;
  registry.send = std::make_shared<OkSend>();
  registry.hold = std::make_shared<OkUnit>();
  return runtime::SessionBuilder("bench").robot(seven_joint_robot()).control(std::move(registry)).recording_dir(dir).build();
}

// False, with the benchmark skipped for the error's message, when result
// holds an error.
template <class T, class E>
bool usable(benchmark::State& state, const std::expected<T, E>& result) {
  if (result) return true;
  state.SkipWithError(result.error().message().c_str());
  return false;
}

double load1() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// utime + stime, in clock ticks, of this process's thread named `name`.
long thread_cpu_ticks(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return -1;
}

// The MCAP footer is written last, closed by the magic bytes.
bool ends_with_mcap_magic(const std::filesystem::path& path) {
  static constexpr char kMagic[] = "\x89MCAP0\r\n";
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() < 16) return false;
  in.seekg(-8, std::ios::end);
  char tail[8];
  in.read(tail, 8);
  return std::equal(tail, tail + 8, kMagic);
}

// Minor page faults of the calling thread so far.
long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

void SessionTick1kHz(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    const double load_before = load1();
    const auto t_build = Clock::now();
    auto session = build(dir.path());
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_build).count();
    if (!usable(state, session)) return;
    auto episode = session->start_episode_with("bench");
    if (!usable(state, episode)) return;

    std::vector<double> action(kJoints, 0.1);
    std::vector<double> obs(kJoints, 0.2);
    std::vector<double> latencies_us;
    latencies_us.reserve(11'000);
    std::vector<double> empty_us;
    empty_us.reserve(11'000);
    const long cpu_before = thread_cpu_ticks("ostrel-reducer");
    const long faults_before = thread_minor_faults();
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < kLoop) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      if (Clock::now() - next > std::chrono::milliseconds(5)) next = Clock::now();  // no catch-up bursts
      action[0] += 1e-4;
      obs[0] += 1e-4;
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(episode->gate(action, std::nullopt, obs));
      const auto t1 = Clock::now();
      latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // The same measurement around nothing: what the machine itself adds
      // (preemption on a shared host shows up here too).
      empty_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    const long tick_faults = thread_minor_faults() - faults_before;
    const long cpu_after = thread_cpu_ticks("ostrel-reducer");

    // The episode's files are written on the reducer thread once it is
    // TERMINAL; shutdown is timed after that, so it measures the stop alone.
    const auto t_end = Clock::now();
    session->terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "bench");
    const std::filesystem::path mcap = dir.path() / (episode->id().str() + ".mcap");
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!ends_with_mcap_magic(mcap)) {
      if (Clock::now() > give_up) {
        state.SkipWithError("the episode's MCAP file was not finished");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double finalize_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_end).count();
    const auto t_shutdown = Clock::now();
    session->shutdown();
    const double shutdown_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_shutdown).count();

    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["ticks"] = static_cast<double>(latencies_us.size());
    state.counters["tick_p50_us"] = percentile(latencies_us, 0.50);
    state.counters["tick_p99_us"] = percentile(latencies_us, 0.99);
    state.counters["tick_p999_us"] = percentile(latencies_us, 0.999);
    state.counters["tick_max_us"] = latencies_us.empty() ? 0 : latencies_us.back();
    std::sort(empty_us.begin(), empty_us.end());
    state.counters["empty_p99_us"] = percentile(empty_us, 0.99);
    state.counters["empty_p999_us"] = percentile(empty_us, 0.999);
    state.counters["loop_minor_faults"] = static_cast<double>(tick_faults);
    state.counters["records_dropped"] = static_cast<double>(episode->records_dropped());
    state.counters["reducer_cpu_pct"] =
        100.0 * static_cast<double>(cpu_after - cpu_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall_s;
    state.counters["build_ms"] = build_ms;
    state.counters["shutdown_ms"] = shutdown_ms;
    state.counters["finalize_ms"] = finalize_ms;
    state.counters["mcap_mb"] = static_cast<double>(std::filesystem::file_size(mcap)) / 1e6;
    state.counters["load1_before"] = load_before;
    state.counters["load1_after"] = load1();
  }
}
BENCHMARK(SessionTick1kHz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<double> timed_ticks(int n, auto&& before, auto&& tick) {
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    before(i);
    if (i % 4000 == 3999) std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the reducer drains
    const auto t0 = Clock::now();
    tick();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  return ns;
}

void SubstituteTick(benchmark::State& state) {
  constexpr int kTicks = 50'000;
  for (auto _ : state) {
    ScratchDir dir;
    auto session = build(dir.path());
    if (!usable(state, session)) return;
    auto episode = session->start_episode_with("bench");
    if (!usable(state, episode)) return;
    std::vector<double> action(kJoints, 0.1);
    std::vector<double> pass =
        timed_ticks(kTicks, [](int) {}, [&] { benchmark::DoNotOptimize(episode->gate(action, std::nullopt, {})); });

    runtime::SessionTesting::grant_and_engage(*session, types::ClaimId("bench-claim"), types::SharedStr("teleop"),
                                              types::ActorKind::Teleoperator);
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (episode->gate(action, std::nullopt, {}).kind() != "hold") {
      if (Clock::now() > give_up) {
        state.SkipWithError("the intervention plan never came");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<v0::ActionChunk> chunks(kTicks);
    for (int i = 0; i < kTicks; ++i) {
      v0::Action* step = chunks[i].add_actions();
      for (int j = 0; j < kJoints; ++j) step->mutable_joint_position()->add_values(0.001 * (i % 1000) + j);
      step->set_t_offset_ns(-100'000'000);  // well past the playout delay: due at once
      chunks[i].set_seq(static_cast<std::uint64_t>(i) + 1);
      chunks[i].set_source_id("bench");
    }
    int substitutes = 0;
    std::vector<double> sub = timed_ticks(
        kTicks, [&](int i) { runtime::SessionTesting::push_intervention_chunk(*session, chunks[i]); },
        [&] { substitutes += episode->gate(action, std::nullopt, {}).kind() == "substitute"; });
    if (substitutes != kTicks) {
      state.SkipWithError("not every tick handed out a step");
      return;
    }
    state.counters["pass_p50_ns"] = percentile(pass, 0.5);
    state.counters["substitute_p50_ns"] = percentile(sub, 0.5);
    state.counters["substitute_p99_ns"] = percentile(sub, 0.99);
    state.counters["records_dropped"] = static_cast<double>(episode->records_dropped());
    session->shutdown();
  }
}
BENCHMARK(SubstituteTick)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Build and shutdown alone (no episode), with a recording directory.
void BuildAndShutdown(benchmark::State& state) {
  std::vector<double> builds_ms, shutdowns_ms;
  for (auto _ : state) {
    ScratchDir dir;
    const auto t0 = Clock::now();
    auto session = build(dir.path());
    const auto t1 = Clock::now();
    if (!usable(state, session)) return;
    session->shutdown();
    const auto t2 = Clock::now();
    builds_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    shutdowns_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(builds_ms.begin(), builds_ms.end());
  std::sort(shutdowns_ms.begin(), shutdowns_ms.end());
  state.counters["build_p50_ms"] = percentile(builds_ms, 0.5);
  state.counters["build_max_ms"] = builds_ms.back();
  state.counters["shutdown_p50_ms"] = percentile(shutdowns_ms, 0.5);
  state.counters["shutdown_max_ms"] = shutdowns_ms.back();
}
BENCHMARK(BuildAndShutdown)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
