// The two pumps every session runs, and the reset declarations they share
// with the session handle.
//
// "ostrel-bypass-pump" watches the caller's tick timing. During an
// intervention, a caller loop silent for more than 500 ms is reported as
// CallerStalled; once the state machine has switched the gate to BYPASS the
// pump itself dispatches the intervention steps as they fall due, through
// the send verb, and reports CallerResumed when the caller ticks again. In a
// remote reset window (gate RESET) it dispatches the reset claimant's steps
// the same way. Each dispatched step is also sent to the reducer as a
// DispatchedAction, which records it as an "ostrel.bypass-pump" action.
//
// "ostrel-reset-hooks" runs the integrator's local reset hooks for episodes
// the session handle did not reset itself: the pre-reset of a born-claimed
// retake successor (opened by the reducer), and every local post-reset. A
// remote window is left to the control plane.
//
// Neither pump polls while there is nothing to do. Between turns each waits
// on the mirror for a change that concerns it (the gate mode or the claim for
// the bypass pump, the episode or its phase for the reset pump), for
// shutdown, and for the bypass pump's next deadline: the moment a ticking
// caller would stall, the next queued step's due time, and while the gate is
// in BYPASS (or RESET under a claim) 2 ms at most, since neither the caller's
// ticks nor arriving steps wake it (kPumpPeriodNs). Their only state is their own; they talk to the rest of the session through the mirror, the
// reducer's input channel, the gate's intake and the verb dispatcher, and
// never hold a lock while calling a hook or another component.
//
// turn() runs one turn on the calling thread, so tests can drive a pump
// step by step against a manual clock.
#ifndef OSTREL_RUNTIME_PUMPS_H_
#define OSTREL_RUNTIME_PUMPS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/locked.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/time.h"

namespace ostrel::runtime {

// The session's default pre- and post-reset declarations, and the effective
// declarations of the episode the session handle opened last.
//
// Thread safety: any thread; one mutex, held for one copy or assignment.
class ResetDeclarations {
 public:
  ResetDeclarations(std::optional<ResetSpec> default_pre, std::optional<ResetSpec> default_post)
      : default_pre_(std::move(default_pre)), default_post_(std::move(default_post)) {}
  ResetDeclarations(const ResetDeclarations&) = delete;
  ResetDeclarations& operator=(const ResetDeclarations&) = delete;

  const std::optional<ResetSpec>& default_pre() const { return default_pre_; }
  const std::optional<ResetSpec>& default_post() const { return default_post_; }

  // Session::start_episode_with: the declarations in force for `id`.
  void set_episode(types::EpisodeId id, std::optional<ResetSpec> pre, std::optional<ResetSpec> post);

  // The stored declaration when `id` is the stored episode, otherwise the
  // session default (a retake successor gets the defaults).
  std::optional<ResetSpec> effective_pre(const types::EpisodeId& id) const;
  std::optional<ResetSpec> effective_post(const types::EpisodeId& id) const;

 private:
  struct Episode {
    types::EpisodeId id;
    std::optional<ResetSpec> pre;
    std::optional<ResetSpec> post;
  };

  const std::optional<ResetSpec> default_pre_;
  const std::optional<ResetSpec> default_post_;
  mutable types::Mutex mu_;
  std::optional<Episode> episode_ GUARDED_BY(mu_);
};

// Names the episode whose local pre-reset the session handle is running
// itself; the reset pump leaves that episode's pre-reset alone.
using PendingPreReset = LockedCell<std::optional<types::EpisodeId>>;

// Runs a local reset hook. A hook that throws reports failure, unverified.
ResetHookResult run_reset_hook(ResetHook& hook, std::string_view task);

// The longest wait between two turns of a pump with work in progress: while
// the runtime drives the robot (BYPASS, or RESET under a claim), between
// repeats of an input the state machine has not acted on yet, and while the
// session handle runs a pre-reset the reset pump left to it.
inline constexpr std::int64_t kPumpPeriodNs = 2'000'000;

// What the bypass pump works with.
struct BypassPumpParts {
  std::shared_ptr<const types::Clock> clock;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<gate::GateShared> gate;
  std::shared_ptr<VerbDispatch> verbs;
  ingest::Sender<Injected> inputs;
  ingest::Sender<DispatchedAction> dispatched;
  std::size_t width = 0;  // the declared action width, carried by each chunk sent
};

// Thread safety: one thread at a time (its own).
class BypassPump {
 public:
  // A caller whose last tick is older than this has stalled.
  static constexpr std::int64_t kStallNs = 500'000'000;
  static constexpr std::string_view kSourceId = "ostrel.bypass-pump";

  explicit BypassPump(BypassPumpParts parts) : p_(std::move(parts)) {}

  // One turn. False when the mirror shows shutdown.
  bool turn();
  // Turns until shutdown.
  void run();

  // Steps dispatched so far; the seq of the last one.
  std::uint64_t dispatched() const { return count_; }
  // After a turn: the session time of the next turn, or none when only a
  // change of the gate mode or the claim calls for one.
  std::optional<std::int64_t> next_turn_ns() const { return next_turn_ns_; }

 private:
  void dispatch_due_intervention(std::int64_t now, const Status& status);

  BypassPumpParts p_;
  std::uint64_t count_ = 0;
  // What the last turn saw and decided; run() waits on them.
  std::uint8_t seen_mode_ = kGateModeUnpublished;
  bool seen_claim_held_ = false;
  std::optional<std::int64_t> next_turn_ns_;
};

// Starts "ostrel-bypass-pump" running pump.run(). Fatal("spawn bypass
// pump") when the operating system refuses the thread.
std::expected<std::thread, RuntimeError> spawn_bypass_pump(BypassPump pump);

// What the reset pump works with.
struct ResetPumpParts {
  std::shared_ptr<const types::Clock> clock;
  std::shared_ptr<Mirror> mirror;
  ingest::Sender<Injected> inputs;
  std::shared_ptr<TaskCell> task;
  std::shared_ptr<ResetDeclarations> resets;
  std::shared_ptr<PendingPreReset> pending_pre_reset;
};

// Thread safety: one thread at a time (its own).
class ResetPump {
 public:
  explicit ResetPump(ResetPumpParts parts) : p_(std::move(parts)) {}

  // One turn (which may run a hook). False when the mirror shows shutdown.
  bool turn();
  // Turns until shutdown.
  void run();

 private:
  void pre_reset(const types::EpisodeId& id);
  void post_reset(const types::EpisodeId& id);
  std::int64_t now() const { return p_.clock->stamp_now().first; }

  ResetPumpParts p_;
  std::optional<types::EpisodeId> pre_handled_;   // last episode whose pre-reset was handled
  std::optional<types::EpisodeId> post_handled_;  // ... and post-reset
  // The episode and phase the last turn saw; run() waits for either to
  // change, or a period when the turn left the pre-reset to the session
  // handle (whose clearing of its marker wakes no one).
  std::optional<types::EpisodeId> seen_episode_;
  std::uint8_t seen_phase_ = kNoEpisodePhase;
  bool deferred_ = false;
};

// Starts "ostrel-reset-hooks" running pump.run(). Fatal("spawn reset pump")
// when the operating system refuses the thread.
std::expected<std::thread, RuntimeError> spawn_reset_pump(ResetPump pump);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_PUMPS_H_
