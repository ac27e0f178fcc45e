// State machine throughput: steps per second through a full HoldFirst
// intervention cycle, and through a stream of grant-health samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/fsm/machine.h"

namespace ostrel::fsm {
namespace {

SessionConfig bench_config() {
  SessionConfig cfg =
      SessionConfig::minimal("customer-loop", HandoffKind::HoldFirst, 0, v0::LEASE_ENFORCEMENT_ADVISORY);
  cfg.grants = {types::Grant{10'000'000, {}, false, types::Verb::Send},
                types::Grant{std::nullopt, {}, false, types::Verb::Hold},
                types::Grant{50'000'000, {}, true, types::Verb::Estop}};
  return cfg;
}

void apply(const SessionConfig& cfg, SessionFsm& fsm, const SessionInput& in) {
  StepResult r = step(cfg, fsm, in);
  if (!r) std::abort();
  benchmark::DoNotOptimize(r->effects.data());
  fsm = std::move(r->fsm);
}

// Open an episode, take the lease, pass the reset and start running.
SessionFsm running(const SessionConfig& cfg) {
  SessionFsm fsm(cfg);
  apply(cfg, fsm, input::OpenEpisode{.t_ns = 0, .episode_id = types::EpisodeId("ep-bench")});
  apply(cfg, fsm, input::LeaseMinted{0, "lease-0"});
  apply(cfg, fsm, input::ResetResult{0, true, Verification::Passed});
  apply(cfg, fsm, input::Start{0});
  return fsm;
}

// Grant, engage, hold succeeded, handoff minted, release, hand-back minted:
// RUNNING to RUNNING again, six steps per iteration.
void BM_HoldFirstCycle(benchmark::State& state) {
  const SessionConfig cfg = bench_config();
  SessionFsm fsm = running(cfg);
  const types::ClaimId claim_id("claim-1");
  const ActiveClaim claim{"teleop", claim_id,
                          std::make_shared<const types::ActorRef>(types::ActorRef{"op", "", types::ActorKind::Teleoperator}),
                          false};
  const std::vector<SessionInput> cycle = {
      input::ClaimGranted{1, claim},
      input::Engage{2, claim_id},
      input::VerbOutcome{3, true, types::Verb::Hold, std::nullopt},
      input::LeaseMinted{4, "lease-intervenor"},
      input::Release{5, claim_id},
      input::LeaseMinted{6, "lease-loop"},
  };
  for (auto _ : state) {
    for (const SessionInput& in : cycle) apply(cfg, fsm, in);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cycle.size()));
}
BENCHMARK(BM_HoldFirstCycle);

// Heartbeat samples during a run: mostly healthy, with excursions that queue
// and then cancel a demotion.
void BM_ProxySampleStream(benchmark::State& state) {
  const SessionConfig cfg = bench_config();
  SessionFsm fsm = running(cfg);
  const std::vector<SessionInput> samples = {
      input::ProxySample{1, ProxyMeasurement{2'000'000, 3'000'000}},
      input::ProxySample{2, ProxyMeasurement{9'000'000, 1'000'000}},
      input::ProxySample{3, ProxyMeasurement{12'000'000, 1'000'000}},
      input::ProxySample{4, ProxyMeasurement{3'000'000, 2'000'000}},
  };
  for (auto _ : state) {
    for (const SessionInput& in : samples) apply(cfg, fsm, in);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_ProxySampleStream);

// A refused input: the guard table alone, no state copy.
void BM_RejectedEngage(benchmark::State& state) {
  const SessionConfig cfg = bench_config();
  const SessionFsm fsm = running(cfg);
  const SessionInput engage = input::Engage{1, types::ClaimId("nobody")};
  for (auto _ : state) {
    StepResult r = step(cfg, fsm, engage);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectedEngage);

}  // namespace
}  // namespace ostrel::fsm

BENCHMARK_MAIN();
