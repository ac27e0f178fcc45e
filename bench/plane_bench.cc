// A whole session talking to the local control plane (tests/controlplane,
// a separate process) over loopback gRPC.
//
// EventLatency emits 2000 episode events, one every 2 ms, and reports the
// time from each event's emission (the session time it carries, on the wall
// clock) to its receipt by the plane (the plane's wall clock when it
// recorded it):
//   event_p50_ms, event_p99_ms, event_max_ms, events, host_stall_ms, load1,
//   wake_p99_us (the host's own wake-up p99, measured right after; see
//   host_wake.h) and p99_over_wake (event_p99 as a multiple of it)
// The client sends each event as soon as it is queued; the plane is a Python
// process, so its own receive path (an asyncio loop behind gRPC's poller
// thread) is part of the figure, and on a busy host most of its tail.
// EventLatencyToSink reports the same figures against a C++ server in this
// process that stamps each event on its handler thread as soon as it is read:
// our client and transport, loopback and gRPC's server side, and no more.
// host_stall_ms is the worst overrun of a bystander thread's 1 ms sleeps
// during the run: on a shared host, stalls of tens of milliseconds hit every
// thread alike and set the events' maximum.
//
// GateUnderPlaneTraffic ticks an episode under a plane-granted claim at
// 1 kHz for 20 x 1 s, alternating an idle plane with a busy one (the session
// emitting 500 events/s while the plane sends a 10-step intervention chunk
// every 20 ms), and reports Episode::gate latency of each:
//   idle_p999_us, busy_p999_us, busy_over_idle (the target is <= 1.2),
//   idle_p99_us, busy_p99_us, chunks_sent, events_sent, load1
// and then the same again, over 60 segments, with the ticking thread at
// SCHED_FIFO priority 50, as a robot's control loop runs (rt_ prefix; left
// out where that priority is not permitted). On a 2-core host the plane's
// threads compete with a loop at normal priority for the CPU, and the first
// figures mostly show the scheduler; the rt_ figures show what the traffic
// costs the tick.
//
// Needs the test interpreter (the one the tests use); skips without it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_robot.h"
#include "host_wake.h"
#include "ostrel/testing/devplane.h"
#include "ostrel/controlplane/grpc.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/session.h"
#include "ostrel/runtime/session_testing.h"
#include "ostrel/v0/services.grpc.pb.h"

namespace {

using namespace ostrel;
using controlplane::test::DevPlane;
using Clock = std::chrono::steady_clock;

class OkUnit final : public runtime::UnitVerb {
 public:
  runtime::VerbResult call() override { return {}; }
};
class OkSend final : public runtime::SendVerb {
 public:
  runtime::VerbResult send(std::shared_ptr<const types::ActionChunk>) override { return {}; }
};

using bench::kJoints;

// A 7-joint arm at 1 kHz with a still-declaring camera, so the mirror shows
// when the plane's register response arrived.
v0::RobotDescription robot() {
  v0::RobotDescription robot = bench::seven_joint_robot();
  v0::CameraDescription* camera = robot.add_cameras();
  camera->set_name("wrist");
  camera->set_width(4);
  camera->set_height(4);
  camera->set_fps(30);
  camera->mutable_stream()->set_still_fps(1);
  return robot;
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double load1() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

bool wait_status(const runtime::Session& session, bool (*pred)(const runtime::Status&), std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (pred(session.status())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A ControlPlane in this process that stamps every bench event (a judgment)
// the moment its handler thread reads it off the GateActions stream, so the
// figure carries no receive path but gRPC's own. It accepts every declared
// flag and answers nothing else: the session sends nothing but its register
// request, events, proprioception and stills.
class SinkPlane final : public v0::ControlPlane::Service {
 public:
  struct Receipt {
    v0::GateClientMessage msg;
    std::int64_t t_ns;  // wall clock
  };

  SinkPlane() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~SinkPlane() override {
    if (server_) server_->Shutdown(gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_seconds(1, GPR_TIMESPAN)));
  }

  bool up() const { return server_ != nullptr && port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `count` bench events arrived or `limit` passed.
  std::vector<Receipt> wait(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }
  std::size_t received() {
    std::lock_guard lock(mu_);
    return received_.size();
  }

  grpc::Status Register(grpc::ServerContext*, const v0::RegisterRequest* request,
                        v0::RegisterResponse* response) override {
    *response->mutable_accepted_feature_flags() = request->feature_flags();
    response->set_session_id("bench-sink");
    response->set_t_server_unix_ns(wall_ns());
    return grpc::Status::OK;
  }
  grpc::Status GateActions(grpc::ServerContext*,
                           grpc::ServerReaderWriter<v0::GateServerMessage, v0::GateClientMessage>* stream) override {
    stream->SendInitialMetadata();
    v0::GateClientMessage msg;
    while (stream->Read(&msg)) {
      const std::int64_t t = wall_ns();
      if (!msg.has_event() || !msg.event().has_judgment()) continue;
      std::lock_guard lock(mu_);
      received_.push_back({std::move(msg), t});
      cv_.notify_all();
    }
    return grpc::Status::OK;
  }
  grpc::Status Heartbeat(grpc::ServerContext*,
                         grpc::ServerReaderWriter<v0::HeartbeatAck, v0::HeartbeatPing>* stream) override {
    return drain(stream);
  }
  grpc::Status StreamObservations(
      grpc::ServerContext*, grpc::ServerReaderWriter<v0::ObservationAck, v0::ObservationUpdate>* stream) override {
    return drain(stream);
  }

 private:
  template <typename Out, typename In>
  static grpc::Status drain(grpc::ServerReaderWriter<Out, In>* stream) {
    stream->SendInitialMetadata();
    In msg;
    while (stream->Read(&msg)) {
    }
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Receipt> received_;  // guarded by mu_
};

// A connected, registered session with a RUNNING episode, talking to the
// local control plane or, given a URL, to that server.
struct Rig {
  std::unique_ptr<DevPlane> plane;
  std::optional<runtime::Session> session;
  std::optional<runtime::Episode> episode;
  std::string error;

  explicit Rig(std::optional<std::string> url = std::nullopt) {
    if (!url) {
      if (!controlplane::test::devplane_available()) {
        error = "no test interpreter at " OSTREL_TEST_PYTHON;
        return;
      }
      plane = DevPlane::start();
      if (!plane) {
        error = "the local control plane did not start";
        return;
      }
      url = plane->url();
    }
    runtime::ControlRegistry registry;
    registry.send = std::make_shared<OkSend>();
    registry.hold = std::make_shared<OkUnit>();
    auto built = runtime::SessionBuilder("bench")
                     .robot(robot())
                     .control(std::move(registry))
                     .transport(controlplane::connect(controlplane::GrpcConfig{*url, std::nullopt}))
                     .build();
    if (!built) {
      error = built.error().message();
      return;
    }
    session.emplace(std::move(*built));
    if (!wait_status(*session, [](const runtime::Status& s) { return s.stills_enabled; }, std::chrono::seconds(30))) {
      error = "the session did not register";
      return;
    }
    auto opened = session->start_episode_with("bench");
    if (!opened) {
      error = opened.error().message();
      return;
    }
    episode.emplace(std::move(*opened));
    const std::vector<double> zero(kJoints, 0);
    episode->gate(zero);
    if (!wait_status(*session, [](const runtime::Status& s) { return s.phase_is(fsm::PhaseKind::Running); },
                     std::chrono::seconds(10))) {
      error = "the episode did not start running";
    }
  }

  std::int64_t anchor_unix_ns() const { return session->register_request().clock_anchor().unix_ns(); }

  // One episode event, carrying the emission time as its session time.
  void emit(int n) const {
    runtime::SessionTesting::inject(*session, fsm::input::JudgmentReceived{
        .t_ns = wall_ns() - anchor_unix_ns(), .judge_id = "bench-" + std::to_string(n), .passed = true});
  }
};

constexpr int kEvents = 2000;

// Emits the bench events, one every 2 ms. Returns how far a bystander
// thread's 1 ms sleeps overran at worst meanwhile: a stall of the host shows
// there as well as in the events' tail.
double emit_events(const Rig& rig) {
  // Relaxed: a stop flag; the join publishes worst_ms.
  std::atomic<bool> done{false};
  double worst_ms = 0;
  std::thread bystander([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 1);
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    rig.emit(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done.store(true, std::memory_order_relaxed);
  bystander.join();
  return worst_ms;
}

// Receipt minus emission of one bench event, or none for any other message.
std::optional<double> latency_ms(const v0::GateClientMessage& msg, std::int64_t received_unix_ns,
                                 std::int64_t anchor_unix_ns) {
  if (!msg.has_event() || !msg.event().has_judgment()) return std::nullopt;
  return static_cast<double>(received_unix_ns - (msg.event().t_ns() + anchor_unix_ns)) / 1e6;
}

void report_latency(benchmark::State& state, const std::vector<double>& latencies_ms, double host_stall_ms) {
  const double wake_p99_us = percentile(bench::host_wake_us(500), 0.99);
  state.counters["events"] = static_cast<double>(latencies_ms.size());
  state.counters["event_p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["event_p99_ms"] = percentile(latencies_ms, 0.99);
  state.counters["wake_p99_us"] = wake_p99_us;
  state.counters["p99_over_wake"] = percentile(latencies_ms, 0.99) * 1000 / wake_p99_us;
  state.counters["event_max_ms"] = percentile(latencies_ms, 1.0);
  state.counters["host_stall_ms"] = host_stall_ms;
  state.counters["load1"] = load1();
}

void EventLatency(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    const int since = static_cast<int>(rig.plane->records().size());
    const double host_stall_ms = emit_events(rig);
    std::vector<double> latencies_ms;
    // The episode's own events share the stream: while some bench events
    // are missing, wait for that many more messages.
    int wanted = kEvents;
    for (int round = 0; round < 3 && latencies_ms.size() < kEvents; ++round) {
      latencies_ms.clear();
      for (const auto& r : rig.plane->wait("GateActions", "message", wanted, 30, since)) {
        // The plane's clock is a double of seconds: microsecond resolution.
        const auto received = static_cast<std::int64_t>(r.t * 1e9);
        if (auto ms = latency_ms(r.as<v0::GateClientMessage>(), received, rig.anchor_unix_ns())) {
          latencies_ms.push_back(*ms);
        }
      }
      wanted += kEvents - static_cast<int>(latencies_ms.size());
    }
    report_latency(state, latencies_ms, host_stall_ms);
    rig.session->shutdown();
  }
}
BENCHMARK(EventLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void EventLatencyToSink(benchmark::State& state) {
  for (auto _ : state) {
    SinkPlane sink;
    if (!sink.up()) {
      state.SkipWithError("the sink server did not start");
      return;
    }
    Rig rig(sink.url());
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    const std::size_t since = sink.received();
    const double host_stall_ms = emit_events(rig);
    std::vector<double> latencies_ms;
    const auto receipts = sink.wait(since + kEvents, std::chrono::seconds(30));
    for (std::size_t i = since; i < receipts.size(); ++i) {
      if (auto ms = latency_ms(receipts[i].msg, receipts[i].t_ns, rig.anchor_unix_ns())) {
        latencies_ms.push_back(*ms);
      }
    }
    report_latency(state, latencies_ms, host_stall_ms);
    rig.session->shutdown();
  }
}
BENCHMARK(EventLatencyToSink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

v0::GateServerMessage grant() {
  v0::GateServerMessage msg;
  msg.mutable_claim()->set_kind(v0::CLAIM_DIRECTIVE_KIND_GRANT);
  v0::Claim* claim = msg.mutable_claim()->mutable_claim();
  claim->set_claim_id("bench-claim");
  claim->set_source_name("teleop");
  claim->mutable_actor()->set_kind(v0::ACTOR_KIND_TELEOPERATOR);
  return msg;
}

// 10 steps, 1 ms apart.
v0::GateServerMessage chunk(std::uint64_t seq) {
  v0::GateServerMessage msg;
  v0::ActionChunk* c = msg.mutable_intervention_chunk();
  c->set_seq(seq);
  c->set_source_id("bench-agent");
  for (int k = 0; k < 10; ++k) {
    v0::Action* a = c->add_actions();
    a->set_t_offset_ns(k * 1'000'000);
    for (int j = 0; j < kJoints; ++j) a->mutable_joint_position()->add_values(0.01 * static_cast<double>(k + j));
  }
  return msg;
}

void GateUnderPlaneTraffic(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    rig.plane->send(grant());
    std::vector<double> action(kJoints, 0.1);
    // Tick until the hold has run and the intervention plan is in force.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (rig.session->status().gate_mode != static_cast<std::uint8_t>(fsm::GateMode::Intervention)) {
      if (Clock::now() > give_up) {
        state.SkipWithError("the plane's grant did not engage");
        return;
      }
      rig.episode->gate(action);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::atomic<bool> busy{false};
    std::atomic<bool> done{false};
    std::atomic<int> chunks{0}, events{0};
    // Relaxed throughout: flags and counts, no data published through them.
    std::thread traffic([&] {
      auto next = Clock::now();
      int tick = 0;
      while (!done.load(std::memory_order_relaxed)) {
        next += std::chrono::milliseconds(2);
        std::this_thread::sleep_until(next);
        if (!busy.load(std::memory_order_relaxed)) continue;
        rig.emit(events.fetch_add(1, std::memory_order_relaxed));
        if (++tick % 10 == 0) rig.plane->send(chunk(static_cast<std::uint64_t>(chunks.fetch_add(1) + 1)));
      }
    });

    // Short segments, taking turns, so that a stall of the shared host falls
    // on both sides alike; the first 100 ms after each switch are ticked but
    // not counted, while the plane's traffic starts or drains.
    const auto measure = [&](int segments, std::vector<double>& idle_us, std::vector<double>& busy_us) {
      constexpr auto kSegment = std::chrono::seconds(1);
      constexpr auto kSettle = std::chrono::milliseconds(100);
      for (int segment = 0; segment < segments; ++segment) {
        const bool loaded = segment % 2 == 1;
        busy.store(loaded, std::memory_order_relaxed);
        std::vector<double>& out = loaded ? busy_us : idle_us;
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < kSegment) {
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
          if (Clock::now() - next > std::chrono::milliseconds(5)) next = Clock::now();  // no catch-up bursts
          action[0] += 1e-4;
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(rig.episode->gate(action));
          const auto t1 = Clock::now();
          if (t0 - start >= kSettle) out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      }
    };
    const auto report = [&](const std::string& prefix, const std::vector<double>& idle_us,
                            const std::vector<double>& busy_us) {
      const double idle = percentile(idle_us, 0.999);
      const double loaded = percentile(busy_us, 0.999);
      state.counters[prefix + "idle_p999_us"] = idle;
      state.counters[prefix + "busy_p999_us"] = loaded;
      state.counters[prefix + "busy_over_idle"] = idle > 0 ? loaded / idle : 0;
      state.counters[prefix + "idle_p99_us"] = percentile(idle_us, 0.99);
      state.counters[prefix + "busy_p99_us"] = percentile(busy_us, 0.99);
    };
    std::vector<double> idle_us, busy_us;
    measure(20, idle_us, busy_us);
    report("", idle_us, busy_us);
    // The same with the loop at a real-time priority, as a robot's control
    // loop runs: the plane's threads (and every other thread of the host) can
    // then no longer preempt a tick, so what remains is what the traffic
    // costs the tick itself and the stalls of the host under it, which are
    // rare and long: three times the segments, so each side's p99.9 rests on
    // some 27 ticks rather than 9. Skipped where the priority is not
    // permitted.
    sched_param rt{};
    rt.sched_priority = 50;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0) {
      std::vector<double> rt_idle_us, rt_busy_us;
      measure(60, rt_idle_us, rt_busy_us);
      sched_param normal{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      report("rt_", rt_idle_us, rt_busy_us);
    }
    done.store(true, std::memory_order_relaxed);
    traffic.join();
    state.counters["chunks_sent"] = chunks.load();
    state.counters["events_sent"] = events.load();
    state.counters["load1"] = load1();
    rig.session->shutdown();
  }
}
BENCHMARK(GateUnderPlaneTraffic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
