// A reducer with everything around it, wired once for every test program
// that drives one (the runtime's suites, the recording fixtures, the fuzz
// targets): a manual clock, the gate's shared state, a verb dispatcher over
// fake verbs, the mirror, a recording control-plane sink, the side channels
// and, when it records, a scratch recording directory.
//
// Two ways to drive it:
//  - synchronously (the default): inject() steps one input on the test's
//    thread and then everything the reducer fed back to itself; outcome()
//    applies the verb thread's next outcome;
//  - on its threads: start() runs "ostrel-reducer" and "ostrel-verb-outcomes";
//    inject() then sends on the input channel, and the test waits on the
//    mirror, the plane sink or the verb journal.
#ifndef OSTREL_TESTING_RIG_H_
#define OSTREL_TESTING_RIG_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/fsm/config.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/testing/fake_plane.h"
#include "ostrel/testing/fake_verbs.h"
#include "ostrel/testing/temp_dir.h"
#include "ostrel/types/time.h"

namespace ostrel::runtime::testing {

using namespace std::chrono_literals;

// Every bounded wait of the tests: long enough never to be reached by a
// working runtime, short enough to fail a broken one promptly.
inline constexpr std::chrono::milliseconds kWait{10'000};

inline constexpr std::int64_t kStartNs = 1'000'000'000;
inline constexpr std::int64_t kUnixOffsetNs = 1'700'000'000'000'000'000;

using ::ostrel::testing::TempDir;
using ::ostrel::testing::read_file;

// Names of this process's threads as the operating system shows them.
std::multiset<std::string> os_thread_names();

// A two-joint position space with linear interpolation.
types::ActionSpace two_joint_space();

struct RigOptions {
  fsm::HandoffKind handoff = fsm::HandoffKind::HoldFirst;
  std::int64_t handoff_param = 0;
  types::ActionSpace space = two_joint_space();
  // A recording directory and a manifest: `recording_dir`, or else the rig's
  // own scratch directory.
  bool recording = true;
  std::optional<std::filesystem::path> recording_dir;
  bool client = true;     // a control-plane sink (RecordingPlaneSink unless sink is given)
  std::shared_ptr<PlaneSink> sink;
  std::optional<ResetSpec> post_reset;
  std::function<ControlRegistry(VerbJournal&)> registry = recording_registry;
  bool tripwires = false;  // the gate shares its ticks' observations
};

class Rig {
 public:
  explicit Rig(RigOptions options = {});

  ~Rig() { shutdown(); }

  // Synchronous: steps `input` and then every input the reducer fed back.
  // Threaded: sends it on the input channel.
  void inject(fsm::SessionInput input, std::shared_ptr<AckGroup> ack = nullptr) {
    if (threads_.empty()) {
      reducer->step_and_apply(Injected{std::move(input), std::move(ack)});
      settle();
    } else {
      inputs->send(Injected{std::move(input), std::move(ack)});
    }
  }

  // Synchronous: steps whatever waits on the input channel, until it is
  // empty.
  void settle() {
    while (auto in = next_input()) reducer->step_and_apply(std::move(*in));
  }

  // Synchronous: the next input waiting on the input channel, unstepped.
  std::optional<Injected> next_input() {
    auto in = inputs_rx_->try_recv();
    if (!in) return std::nullopt;
    return std::move(*in);
  }

  // Synchronous: one reducer turn (side streams drained, due timers fired),
  // then every input it fed back. False once the mirror shows shutdown.
  bool turn() {
    if (!reducer->begin_turn()) return false;
    settle();
    return true;
  }

  // An episode's gate as its handle creates it: its records go to the
  // reducer.
  gate::Gate start_gate();

  // Synchronous: waits for the verb thread's next outcome and steps it.
  // False on time-out.
  bool outcome() {
    auto out = outcomes_->recv_for(kWait);
    if (!out) return false;
    inject(to_input(*out));
    return true;
  }

  // Runs the reducer and the verb-outcome pump on their threads.
  void start() {
    threads_.push_back(spawn_reducer(std::move(reducer), std::move(*inputs_rx_)));
    threads_.push_back(spawn_verb_outcome_pump(std::move(*outcomes_), *inputs));
  }

  // Threaded: sets the mirror's shutdown flag and waits for the reducer
  // thread alone.
  void stop_reducer() {
    mirror->set_shutdown();
    if (!threads_.empty() && threads_[0].joinable()) threads_[0].join();
  }

  // Threaded: what Session::shutdown does. Synchronous: finalises the open
  // episode as the loop would. Idempotent.
  void shutdown() {
    mirror->set_shutdown();
    if (reducer) reducer->finalize_episode_if_terminal(true);
    verbs->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  // The current time, and moving it.
  std::int64_t now() const { return clock->stamp_now().first; }
  void advance(std::int64_t ns) { clock->advance(ns); }

  // Threaded: waits until the mirror satisfies pred. False on time-out.
  bool wait_status(const std::function<bool(const Status&)>& pred) {
    const std::optional<Status> s = mirror->wait_until_for(pred, kWait);
    return s.has_value() && pred(*s);
  }

  // A file in the recording directory.
  std::filesystem::path file(const std::string& name) const { return recording_dir() / name; }
  const std::filesystem::path& recording_dir() const {
    return options_.recording_dir ? *options_.recording_dir : dir.path();
  }

  TempDir dir;
  VerbJournal journal;
  std::shared_ptr<types::ManualClock> clock;
  std::shared_ptr<gate::GateShared> gate;
  std::optional<gate::IntakeProducer> intake;
  std::shared_ptr<VerbDispatch> verbs;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<RecordingPlaneSink> plane;
  std::shared_ptr<TaskCell> task;
  std::shared_ptr<RecordHandoff> handoff;
  std::optional<ingest::Sender<Injected>> inputs;
  std::optional<ingest::Sender<ProprioReport>> proprio_tx;
  std::optional<ingest::Sender<DispatchedAction>> dispatched_tx;
  std::unique_ptr<Reducer> reducer;  // null once start() moved it onto its thread

 private:
  RigOptions options_;
  std::optional<ingest::Receiver<VerbOutcome>> outcomes_;
  std::optional<ingest::Receiver<Injected>> inputs_rx_;
  std::vector<std::thread> threads_;
};

// Inputs as the handles and pumps build them.
namespace in {

inline fsm::input::OpenEpisode open(const char* id, std::int64_t t) {
  fsm::input::OpenEpisode o;
  o.t_ns = t;
  o.episode_id = types::EpisodeId(id);
  return o;
}
inline fsm::input::ResetResult reset_ok(std::int64_t t) {
  return {.t_ns = t, .ok = true, .verification = fsm::Verification::Passed};
}
inline fsm::input::FirstGatedAction first_tick(std::int64_t t) { return {.t_ns = t}; }
inline fsm::ActiveClaim claim(const char* id, fsm::ActorKind kind = fsm::ActorKind::Teleoperator) {
  return fsm::ActiveClaim{.source_name = "teleop",
                          .claim_id = types::ClaimId(id),
                          .actor = std::make_shared<const types::ActorRef>(types::ActorRef{"op-1", "Operator", kind}),
                          .self_initiated = false};
}
inline fsm::input::ClaimGranted grant(const char* id, std::int64_t t,
                                      fsm::ActorKind kind = fsm::ActorKind::Teleoperator) {
  return {.t_ns = t, .claim = claim(id, kind)};
}
inline fsm::input::Engage engage(const char* id, std::int64_t t) { return {.t_ns = t, .claim_id = types::ClaimId(id)}; }
inline fsm::input::Release release(const char* id, std::int64_t t) {
  return {.t_ns = t, .claim_id = types::ClaimId(id)};
}
inline fsm::input::Retake retake(const char* id, const char* successor, std::int64_t t) {
  return {.t_ns = t,
          .claim_id = types::ClaimId(id),
          .successor_episode_id = types::EpisodeId(successor),
          .actor_kind = fsm::ActorKind::Teleoperator};
}
inline fsm::input::Terminate terminate(fsm::TerminalOutcome outcome, std::int64_t t) {
  return {.t_ns = t, .outcome = outcome, .reason = "done"};
}
inline fsm::input::Estop estop(std::int64_t t) { return {.t_ns = t}; }

}  // namespace in

// A short text per event, for comparing event streams: the arm's name, and
// for state and gate changes the target and the reason ("state RUNNING start").
inline std::string summary(const v0::EpisodeEvent& e) {
  if (e.has_state()) return "state " + v0::EpisodeState_Name(e.state().to()).substr(14) + " " + e.state().reason();
  if (e.has_gate()) return "gate " + v0::GateMode_Name(e.gate().to()).substr(10) + " " + e.gate().reason();
  const auto* field = e.GetDescriptor()->FindFieldByNumber(e.event_case());
  return field != nullptr ? field->name() : "none";
}

inline std::vector<std::string> summaries(const std::vector<v0::EpisodeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(summary(e));
  return out;
}

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_TESTING_RIG_H_
