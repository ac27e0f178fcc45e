// The gate tick and the SPSC ring.
//
//   gate_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// BM_GateTick/passthrough and /substitute: one Gate::gate call with 7 values
// on the session clock; records are drained (and, for substitute, steps
// queued) in paused batches so every timed tick takes the normal path.
// BM_RingSpsc / BM_RingBoost: push+pop pairs per second between one producer
// thread and one consumer thread, for this system's SpscRing and
// boost::lockfree::spsc_queue with the same slot type and capacity (1024).
// The *OneThread variants time the same operations on one thread. On a
// machine with fewer idle cores than the two threads need, the two-thread
// figures measure the scheduler more than the queues: repeat them.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <boost/lockfree/spsc_queue.hpp>

#include "ostrel/gate/gate.h"
#include "ostrel/ingest/clock.h"
#include "ostrel/ingest/ring.h"

namespace ostrel::gate {
namespace {

constexpr std::array<double, 7> kValues = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
constexpr int kBatch = 512;  // ticks between paused refills; below both ring sizes

types::ProvenanceTag teleop() {
  types::ProvenanceTag tag;
  tag.provenance = types::Provenance::teleop();
  tag.actor = std::make_shared<const types::ActorRef>(types::ActorRef{"op", "Operator", types::ActorKind::Teleoperator});
  return tag;
}

void BM_GateTick(benchmark::State& state, bool substitute) {
  auto clock = std::make_shared<ingest::SessionClock>(*ingest::SessionClock::capture());
  GateShared::Created created = GateShared::create(PassthroughPlan{}, 0, false);
  auto [tx, rx] = make_record_ring();
  Gate gate(created.shared, clock, std::move(tx));
  if (substitute) created.shared->store_plan(InterventionPlan{teleop(), BlendSchedule::none()});
  std::uint64_t seq = 0;
  const auto refill = [&] {
    rx.clear();
    if (!substitute) return;
    for (int i = 0; i < kBatch; ++i) {
      TimedAction s;
      s.action.values = types::StepValues(std::span<const double>(kValues));
      s.action.gripper = 0.04;
      s.seq = ++seq;
      (void)created.intake.try_push(std::move(s));
    }
  };
  refill();
  int left = kBatch;
  for (auto _ : state) {
    if (left-- == 0) {
      state.PauseTiming();
      refill();
      left = kBatch - 1;
      state.ResumeTiming();
    }
    GateDecision d = gate.gate(kValues, 0.04, std::nullopt);
    benchmark::DoNotOptimize(d);
  }
  if (gate.records_dropped() != 0) state.SkipWithError("records dropped");
}
BENCHMARK_CAPTURE(BM_GateTick, passthrough, false);
BENCHMARK_CAPTURE(BM_GateTick, substitute, true);

constexpr std::size_t kRingSlots = kIntakeSlots;
constexpr std::int64_t kPairsPerIteration = 1 << 14;

// Slot values: an intervention step as the intake carries it (7 values), and
// a bare 64-bit number that shows the queue mechanics alone.
template <class Slot>
Slot make_slot(std::uint64_t i);
template <>
TimedAction make_slot<TimedAction>(std::uint64_t i) {
  TimedAction s;
  s.action.values = types::StepValues(std::span<const double>(kValues));
  s.seq = i;
  return s;
}
template <>
std::uint64_t make_slot<std::uint64_t>(std::uint64_t i) {
  return i;
}
std::uint64_t seq_of(const TimedAction& s) { return s.seq; }
std::uint64_t seq_of(std::uint64_t s) { return s; }

// Spins on a full or empty queue, yielding now and then: the machine may
// have fewer free cores than spinning threads.
class Backoff {
 public:
  void wait() {
    if (++spins_ % 64 == 0) std::this_thread::yield();
  }

 private:
  unsigned spins_ = 0;
};

// Keeps the calling thread on one CPU, so the producer and the consumer never
// share a core (when the machine has two).
void pin_to_cpu(unsigned cpu) {
  const unsigned n = std::thread::hardware_concurrency();
  if (n < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % n, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Runs the producer on the benchmark thread and the consumer on a second
// thread for state.max_iterations * kPairsPerIteration pairs, checking that
// every value arrives in order.
template <class Slot, class Push, class Pop>
void run_pairs(benchmark::State& state, Push push, Pop pop) {
  const std::int64_t total = static_cast<std::int64_t>(state.max_iterations) * kPairsPerIteration;
  bool in_order = true;
  pin_to_cpu(0);
  std::thread consumer([&] {
    pin_to_cpu(1);
    Slot out{};
    Backoff backoff;
    for (std::int64_t n = 0; n < total;) {
      if (pop(out)) {
        in_order &= seq_of(out) == static_cast<std::uint64_t>(n);
        ++n;
      } else {
        backoff.wait();
      }
    }
  });
  std::uint64_t i = 0;
  Backoff backoff;
  for (auto _ : state) {
    for (std::int64_t k = 0; k < kPairsPerIteration; ++k) {
      const Slot s = make_slot<Slot>(i++);
      while (!push(s)) backoff.wait();
    }
  }
  consumer.join();
  unpin();
  if (!in_order) state.SkipWithError("values lost or reordered");
  state.SetItemsProcessed(total);
}

template <class Slot>
void BM_RingSpsc(benchmark::State& state) {
  auto [tx, rx] = ingest::make_spsc_ring<Slot, kRingSlots>();
  run_pairs<Slot>(state, [&tx](const Slot& s) { return tx.try_push(s); },
                  [&rx](Slot& s) { return rx.try_pop(s); });
}

template <class Slot>
void BM_RingBoost(benchmark::State& state) {
  auto q = std::make_unique<boost::lockfree::spsc_queue<Slot, boost::lockfree::capacity<kRingSlots>>>();
  run_pairs<Slot>(state, [&q](const Slot& s) { return q->push(s); }, [&q](Slot& s) { return q->pop(s); });
}

// The same pairs on one thread (push then pop): the cost of the operations
// themselves, free of scheduling noise, with the indices never contended.
template <class Slot, class Push, class Pop>
void run_pairs_one_thread(benchmark::State& state, Push push, Pop pop) {
  const Slot s = make_slot<Slot>(7);
  Slot out{};
  for (auto _ : state) {
    if (!push(s) || !pop(out)) state.SkipWithError("queue refused");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Slot>
void BM_RingSpscOneThread(benchmark::State& state) {
  auto [tx, rx] = ingest::make_spsc_ring<Slot, kRingSlots>();
  run_pairs_one_thread<Slot>(state, [&tx](const Slot& s) { return tx.try_push(s); },
                             [&rx](Slot& s) { return rx.try_pop(s); });
}

template <class Slot>
void BM_RingBoostOneThread(benchmark::State& state) {
  auto q = std::make_unique<boost::lockfree::spsc_queue<Slot, boost::lockfree::capacity<kRingSlots>>>();
  run_pairs_one_thread<Slot>(state, [&q](const Slot& s) { return q->push(s); },
                             [&q](Slot& s) { return q->pop(s); });
}

BENCHMARK_TEMPLATE(BM_RingSpscOneThread, TimedAction);
BENCHMARK_TEMPLATE(BM_RingBoostOneThread, TimedAction);
BENCHMARK_TEMPLATE(BM_RingSpscOneThread, std::uint64_t);
BENCHMARK_TEMPLATE(BM_RingBoostOneThread, std::uint64_t);
BENCHMARK_TEMPLATE(BM_RingSpsc, TimedAction)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(BM_RingBoost, TimedAction)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(BM_RingSpsc, std::uint64_t)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(BM_RingBoost, std::uint64_t)->UseRealTime()->MinTime(0.5);

}  // namespace
}  // namespace ostrel::gate

BENCHMARK_MAIN();
