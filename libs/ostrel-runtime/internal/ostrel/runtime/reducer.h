// Reducer: the single owner of a session's protocol state.
//
// It runs alone on "ostrel-reducer" and is the only caller of the state
// machine's step(). Every change of session state reaches it as one Injected
// value on its input channel (from the session handles, the pumps, the
// verb-outcome pump and itself). For each input it steps the state machine
// and carries out the effects in order: gate plans into GateShared, verb
// requests to VerbDispatch, timers it keeps itself, lease tokens and retake
// successors fed back to itself as new inputs, and episode events, each of
// which goes to three sinks in one fixed order: the open sidecar record, the
// episode's MCAP file, then the control plane. After every accepted input it
// republishes the Mirror; when an episode turns TERMINAL it writes the
// episode's sidecar file and manifest line and finishes its MCAP file.
//
// Between inputs it drains four side streams that never pass through the
// state machine: the gate's tick records, the actions the runtime dispatched
// itself, proprioception reports, and recorded camera frames. They go to the
// MCAP file, and proprioception also (at most every 100 ms per part) to the
// control plane. Camera frames are admitted for the episode whose file is
// open (frame_recording.h); finalisation waits briefly for the last of them
// and writes each camera's recorded and dropped counts into the file.
//
// Recording failures are dropped: the episode goes on and the affected file
// is incomplete or missing.
//
// Ownership: the session builder creates the Reducer and moves it into run()
// on its own thread; the Reducer owns the state machine, the open records and
// the receiving ends of its side channels, and shares the gate, the verb
// dispatcher, the mirror and the control-plane sink with the other threads.
// Thread safety: none. Only the thread running run() may touch a Reducer;
// tests may instead drive one from a single thread through its public
// members.
#ifndef OSTREL_RUNTIME_REDUCER_H_
#define OSTREL_RUNTIME_REDUCER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/fsm/config.h"
#include "ostrel/fsm/machine.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/frame_recording.h"
#include "ostrel/runtime/locked.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/runtime/plane_sink.h"
#include "ostrel/runtime/proprio.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/sidecar/builder.h"
#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/sidecar/writer.h"
#include "ostrel/types/action.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/descriptors.pb.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {

// The session clock's anchor: session time 0 and the wall clock read with it.
struct ClockAnchor {
  std::int64_t monotonic_ns = 0;
  std::int64_t unix_ns = 0;
};

// One action the runtime dispatched itself through send (bypass and
// reset-window dispatch), for the recording.
struct DispatchedAction {
  types::StepValues values;  // flat, in the declared layout (or the part's)
  std::optional<double> gripper;
  std::optional<types::SharedStr> part;  // none: a whole-robot action
  types::ProvenanceTag provenance;
  std::int64_t t_ns = 0;  // dispatch time
  std::uint64_t seq = 0;  // the dispatcher's count
};

// The latest proprioception of one part.
struct PartProprio {
  std::optional<double> gripper;
  std::optional<v0::Pose> ee_pose;
  std::vector<double> joint_vel;
  std::vector<double> joint_pos;
  std::optional<std::int64_t> last_sent;  // session time of the last uplink

  bool holds_anything() const {
    return !joint_pos.empty() || !joint_vel.empty() || ee_pose.has_value() || gripper.has_value();
  }
};

using Timer = std::pair<fsm::TimerKind, std::int64_t>;  // (kind, deadline_ns)

// Everything a Reducer is built from.
struct ReducerParts {
  fsm::SessionConfig config;
  types::ActionSpace space;                           // turns flat vectors back into actions
  std::optional<std::filesystem::path> recording_dir;  // none: records are not written
  std::optional<sidecar::ManifestWriter> manifest;     // opened in recording_dir
  std::string project;
  std::string robot_description_digest;
  std::string robot_json;  // the declaration's canonical JSON for each MCAP file; empty: not written
  std::optional<ResetSpec> post_reset_spec;  // what retake successors declare
  std::shared_ptr<const types::Clock> clock;
  ClockAnchor anchor;
  std::shared_ptr<gate::GateShared> gate;
  std::shared_ptr<VerbDispatch> verbs;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<PlaneSink> client;  // null without a control plane
  std::shared_ptr<TaskCell> task;
  std::shared_ptr<RecordHandoff> record_handoff;
  ingest::Receiver<ProprioReport> proprio_rx;
  ingest::Receiver<DispatchedAction> dispatched_rx;
  std::shared_ptr<FrameRecording> frames;  // null: no camera can be recorded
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

  explicit Reducer(ReducerParts parts);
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

  // One turn's work before its wait: drains the side streams and, unless the
  // mirror shows shutdown, uplinks due proprioception and fires due timers.
  // Returns the turn's time, or nothing on shutdown, after force-finalising
  // the open episode.
  std::optional<std::int64_t> begin_turn();
  // How long a turn begun at `now` may wait for an input: 20 ms, or less when
  // a timer falls due sooner (zero when one is already due).
  std::chrono::nanoseconds wait_budget(std::int64_t now) const;

  void drain_gate_records();

  // Closes the episode record when the episode is TERMINAL, or
  // unconditionally when forced (outcome then unknown unless TERMINAL): the
  // MCAP file finished and synced, then the sidecar file, then the manifest
  // line, so that a manifest line always names whole files.
  void finalize_episode_if_terminal(bool force);

  // For tests only: the reducer's own state.
  const fsm::SessionFsm& fsm_for_testing() const { return fsm_; }
  const std::vector<Timer>& timers_for_testing() const { return timers_; }
  std::uint64_t claim_generation_for_testing() const { return claim_generation_; }
  // An episode record (sidecar builder) is open.
  bool record_open_for_testing() const { return sidecar_.has_value(); }
  // The open episode has an MCAP file.
  bool mcap_open_for_testing() const { return recorder_.has_value(); }
  const std::map<std::string, PartProprio, std::less<>>& parts_for_testing() const { return parts_; }
  // Called before each write of an episode's close (the MCAP file's end, the
  // sidecar file, the manifest line) and once after the last: the point
  // where a fault-injection test kills the process.
  void set_close_probe_for_testing(std::function<void()> probe) { close_probe_ = std::move(probe); }

 private:
  // Fires every timer due at `now` in deadline order (equal deadlines in
  // arming order), each as TimerFired with its deadline as t_ns. A due timer
  // that an earlier firing cancelled or re-armed does not fire; timers armed
  // by these firings wait for the next turn.
  void fire_due_timers(std::int64_t now);
  // Sends each due part's sample as an ObservationUpdate (with a client only).
  void uplink_proprio(std::int64_t now, bool parts_enabled);
  void drain_dispatched_actions();
  void drain_proprio_reports();
  // Writes the encoded frames of the open episode file; drops any left from
  // an episode whose file is finished.
  void drain_recorded_frames();
  PartProprio& part_mut(std::string_view name);
  v0::ProprioSample proprio_sample_for(std::string_view name) const;
  // Writes the reducer-owned fields of the mirror.
  void publish_mirror();
  // The episode is TERMINAL and its record still open: finalising will
  // write its files.
  bool closing() const;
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
  void handle_record(gate::GateRecord&& record);
  // Closes the episode's frame generation, waits for its last frames and
  // writes them and the per-camera counts.
  void finish_frames();
  // Writes a one-action chunk (no action when null) to the open MCAP file.
  void write_action(const v0::Action* action, std::string_view source_id, const v0::ProvenanceTag& provenance,
                    std::int64_t t_emitted_ns, std::int64_t t_obs_ns, std::uint64_t seq);
  // The protocol form of a gate record's tag, converted once per tag.
  const v0::ProvenanceTag& record_tag_pb(const gate::GateRecord& record);
  // A record carrying a plan stored in this episode moves the sidecar's
  // provenance boundary to the record's time.
  void took_up(const gate::GateRecord& record);
  std::int64_t now() const { return clock_->stamp_now().first; }

  fsm::SessionConfig config_;
  fsm::SessionFsm fsm_;
  std::optional<sidecar::SidecarBuilder> sidecar_;
  std::optional<sidecar::McapEpisodeWriter> recorder_;
  types::ActionSpace space_;
  std::optional<std::filesystem::path> recording_dir_;
  std::string project_;
  std::string robot_description_digest_;
  std::string robot_json_;
  std::optional<ResetSpec> post_reset_spec_;
  std::shared_ptr<const types::Clock> clock_;
  ClockAnchor anchor_;
  std::shared_ptr<gate::GateShared> gate_;
  std::shared_ptr<VerbDispatch> verbs_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<PlaneSink> client_;
  std::shared_ptr<TaskCell> task_;
  std::shared_ptr<RecordHandoff> record_handoff_;
  std::optional<gate::RecordConsumer> records_;
  // The newest plan a gate record carried: the records after it point into
  // it (see GateRecord). The converted tag is cached by address, which only
  // stays meaningful while record_plan_ holds the plan it points into.
  std::shared_ptr<const gate::GatePlan> record_plan_;
  const types::ProvenanceTag* record_tag_ = nullptr;
  v0::ProvenanceTag record_tag_pb_;
  // Plans stored in the open episode that no record has carried yet, in
  // order, each with the sidecar's provenance mark at its store. Held by
  // pointer so that an address is never reused while it waits.
  std::vector<std::pair<std::shared_ptr<const gate::GatePlan>, std::size_t>> plan_marks_;
  ingest::Receiver<ProprioReport> proprio_rx_;
  ingest::Receiver<DispatchedAction> dispatched_rx_;
  std::shared_ptr<FrameRecording> frames_;
  // The open file's frame generation (0: none) and the frames written to it
  // per camera.
  std::uint64_t frame_generation_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> frames_recorded_;
  ingest::Sender<Injected> inputs_;
  std::map<std::string, PartProprio, std::less<>> parts_;
  std::optional<sidecar::ManifestWriter> manifest_;
  std::function<void()> close_probe_;  // tests only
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
