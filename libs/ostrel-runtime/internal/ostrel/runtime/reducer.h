// Reducer: the single owner of a session's protocol state.
//
// It runs alone on "ostrel-reducer" and is the only caller of the state
// machine's step(). Every change of session state reaches it as one Injected
// value on its input channel (from the session handles, the pumps, the
// verb-outcome pump and itself). For each input it steps the state machine
// and carries out the effects in order: gate plans into GateShared, verb
// requests to VerbDispatch, timers it keeps itself, lease tokens and retake
// successors fed back to itself as new inputs, and episode events, each of
// which goes to three sinks in one fixed order: the open sidecar record and
// the episode's MCAP file (both through its EpisodeRecorder), then the
// control plane. After every accepted input it republishes the Mirror; when
// an episode turns TERMINAL it has the recorder close the episode's files
// while the mirror shows the episode closing.
//
// Between inputs the recorder drains the side streams that never pass
// through the state machine (episode_recorder.h); the reducer uplinks the
// latest proprioception (at most every 100 ms per part) to the control plane.
//
// Ownership: the session builder creates the Reducer and moves it into run()
// on its own thread; the Reducer owns the state machine, the timers and its
// EpisodeRecorder, and shares the gate, the verb dispatcher, the mirror and
// the control-plane sink with the other threads.
// Thread safety: none. Only the thread running run() may touch a Reducer;
// tests may instead drive one from a single thread through its public
// members.
#ifndef OSTREL_RUNTIME_REDUCER_H_
#define OSTREL_RUNTIME_REDUCER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/fsm/config.h"
#include "ostrel/fsm/machine.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/episode_recorder.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/runtime/plane_sink.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/types/action.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"

namespace ostrel::runtime {

using Timer = std::pair<fsm::TimerKind, std::int64_t>;  // (kind, deadline_ns)

// Everything a Reducer is built from besides its recorder's parts.
struct ReducerParts {
  fsm::SessionConfig config;
  types::ActionSpace space;                  // its interpolation shapes cross-fades
  std::optional<ResetSpec> post_reset_spec;  // what retake successors declare
  std::shared_ptr<const types::Clock> clock;
  std::shared_ptr<gate::GateShared> gate;
  std::shared_ptr<VerbDispatch> verbs;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<PlaneSink> client;  // null without a control plane
  // The reducer's own handle on its input channel, for the inputs it feeds
  // back to itself (lease tokens, retake successors).
  ingest::Sender<Injected> inputs;
  // Seed of the lease-token generator; none seeds from the operating system.
  std::optional<std::uint64_t> token_seed;
};

class Reducer {
 public:
  // The longest wait for an input: a turn runs at least this often.
  static constexpr std::chrono::milliseconds kMaxWait{20};
  // At most one proprioception uplink per part in this long (strictly more
  // than it must have passed).
  static constexpr std::int64_t kUplinkIntervalNs = 99'999'999;

  Reducer(ReducerParts parts, RecorderParts recording);
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;
  ~Reducer();

  // The thread body: turns until the mirror shows shutdown (or every input
  // sender is gone), force-finalises the open episode, and drops the reducer.
  static void run(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs);

  // Driving a reducer on one thread without run(), as run() itself does:
  // tests, the recording fixtures and the fuzz targets step a reducer
  // through these.

  // Handles one input completely: step, effects, mirror, finalisation, ack.
  void step_and_apply(Injected injected);

  // One turn's work before its wait: the recorder drains the side streams
  // and, unless the mirror shows shutdown, the reducer uplinks due
  // proprioception and fires due timers.
  // Returns the turn's time, or nothing on shutdown, after force-finalising
  // the open episode.
  std::optional<std::int64_t> begin_turn();
  // How long a turn begun at `now` may wait for an input: 20 ms, or less when
  // a timer falls due sooner (zero when one is already due).
  std::chrono::nanoseconds wait_budget(std::int64_t now) const;

  void drain_gate_records() { recorder_.drain_gate_records(); }

  // Has the recorder close the episode record when the episode is TERMINAL,
  // or unconditionally when forced (outcome then unknown unless TERMINAL).
  void finalize_episode_if_terminal(bool force);

  // For tests only: the reducer's own state.
  const fsm::SessionFsm& fsm_for_testing() const { return fsm_; }
  const std::vector<Timer>& timers_for_testing() const { return timers_; }
  std::uint64_t claim_generation_for_testing() const { return claim_generation_; }
  // An episode record (sidecar builder) is open.
  bool record_open_for_testing() const { return recorder_.sidecar_open_for_testing(); }
  // The open episode has an MCAP file.
  bool mcap_open_for_testing() const { return recorder_.mcap_open_for_testing(); }
  const PartsProprio& parts_for_testing() const { return recorder_.parts(); }
  // See EpisodeRecorder::set_close_probe_for_testing.
  void set_close_probe_for_testing(std::function<void()> probe) {
    recorder_.set_close_probe_for_testing(std::move(probe));
  }

 private:
  // Fires every timer due at `now` in deadline order (equal deadlines in
  // arming order), each as TimerFired with its deadline as t_ns. A due timer
  // that an earlier firing cancelled or re-armed does not fire; timers armed
  // by these firings wait for the next turn.
  void fire_due_timers(std::int64_t now);
  // Sends each due part's sample as an ObservationUpdate (with a client only).
  void uplink_proprio(std::int64_t now, bool parts_enabled);
  // Writes the reducer-owned fields of the mirror.
  void publish_mirror();
  // The episode is TERMINAL and its record still open: finalising will
  // write its files.
  bool closing() const;
  // Closes whatever record is still open, then opens the new episode's.
  void prepare_episode(const fsm::input::OpenEpisode& open, const fsm::SessionFsm& next);
  void apply(fsm::Effect& effect);
  void on_effect(const fsm::effect::SetGateMode& e);
  void on_effect(const fsm::effect::InvokeVerb& e);
  void on_effect(const fsm::effect::ArmTimer& e);
  void on_effect(const fsm::effect::CancelTimer& e);
  void on_effect(const fsm::effect::OpenSuccessor& e);
  void on_effect(const fsm::effect::MintLeaseToken& e);
  void on_effect(const fsm::effect::RePrime&) {}
  void on_effect(const fsm::effect::BeginPostReset&) {}
  void on_effect(const fsm::effect::MarkResetUnverified& e);
  void on_effect(const fsm::effect::MarkPostResetFailed& e);
  void on_effect(fsm::effect::EmitEvent& e);
  void answer(const std::shared_ptr<AckGroup>& group, const AckGroup::Answer& answer);
  std::int64_t now() const { return clock_->stamp_now().first; }

  fsm::SessionConfig config_;
  fsm::SessionFsm fsm_;
  EpisodeRecorder recorder_;
  types::ActionSpace space_;
  std::optional<ResetSpec> post_reset_spec_;
  std::shared_ptr<const types::Clock> clock_;
  std::shared_ptr<gate::GateShared> gate_;
  std::shared_ptr<VerbDispatch> verbs_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PlaneSink> client_;
  ingest::Sender<Injected> inputs_;
  std::vector<Timer> timers_;
  std::optional<types::ClaimId> last_claim_id_;
  std::uint64_t claim_generation_ = 0;
  types::UuidMaker tokens_;
};

// Starts "ostrel-reducer" running Reducer::run. If the thread cannot be
// started the process stops with "spawn reducer".
std::thread spawn_reducer(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_REDUCER_H_
