// Test harness for the state machine: steps inputs against one state and
// renders effects as short lines so that scenarios read as effect tables.
#ifndef OSTREL_FSM_TESTS_FSM_HARNESS_H_
#define OSTREL_FSM_TESTS_FSM_HARNESS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/fsm/machine.h"

namespace ostrel::fsm::testing {

using Lines = std::vector<std::string>;

// One line per effect, e.g. `state RUNNING>INTERVENTION "engage"`,
// `ArmTimer(SettleTimeout@10000000100)`, `MintLeaseToken(EngageHandoff L0>teleop)`.
std::string describe(const Effect& effect);
Lines describe(const std::vector<Effect>& effects);
// The event lines only.
Lines events_of(const std::vector<Effect>& effects);

types::SharedActor actor(ActorKind kind, std::string id = "");
ActiveClaim claim(std::string_view id, std::string_view source, ActorKind kind, bool self_initiated = false);

// Config with HoldFirst, client "customer-loop", ENFORCED leases.
SessionConfig hold_first_config();

class Harness {
 public:
  explicit Harness(SessionConfig config = hold_first_config()) : cfg(std::move(config)), fsm(cfg) {}

  // Steps an input that must be accepted; keeps the new state and returns
  // the effect lines.
  Lines ok(const SessionInput& in);
  // The same, returning the raw effects.
  std::vector<Effect> ok_raw(const SessionInput& in);
  // Steps an input that must be rejected; returns the rejection text.
  std::string rejects(const SessionInput& in);

  // Common prologues. Each uses the harness time `t`.
  // OpenEpisode (no windows, no invite) and the initial lease token.
  void open(std::string_view episode_id = "ep-1", bool optimistic = false, bool post_reset_phases = false);
  // open(), a passing reset result and Start.
  void run(std::string_view episode_id = "ep-1");
  // ClaimGranted for a TELEOPERATOR "teleop" claim `claim_id`.
  void grant(std::string_view claim_id = "c1", ActorKind kind = ActorKind::Teleoperator);
  // From RUNNING: grant, engage and land the handoff (whatever the policy),
  // ending in INTERVENTION/SETTLE with gate INTERVENTION.
  void settle(std::string_view claim_id = "c1", ActorKind kind = ActorKind::Teleoperator);

  PhaseKind phase() const { return fsm.episode ? fsm.episode->phase.kind : PhaseKind::None; }
  const EpisodeState& ep() const { return *fsm.episode; }

  SessionConfig cfg;
  SessionFsm fsm;
  std::int64_t t = 100;
  int tokens = 0;  // minted so far; tokens are "L0", "L1", ...
  // Mints the next token: LeaseMinted("L<n>").
  Lines mint();
};

}  // namespace ostrel::fsm::testing

#endif  // OSTREL_FSM_TESTS_FSM_HARNESS_H_
