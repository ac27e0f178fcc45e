#include "ostrel/runtime/reducer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "spawn.h"

namespace ostrel::runtime {

namespace {

constexpr std::string_view kGateSource = "ostrel.gate";
constexpr std::string_view kBypassSource = "ostrel.bypass-pump";

bool phase_is(const fsm::EpisodeState& episode, fsm::PhaseKind kind) { return episode.phase.kind == kind; }

std::string_view part_name(const std::optional<types::SharedStr>& part) {
  return part ? part->view() : std::string_view();
}

// The action a flat vector stands for, or nothing when it does not fit the
// space.
std::optional<v0::Action> rebuild(const types::StepValues& values, std::optional<double> gripper,
                                  const std::optional<types::SharedStr>& part, const types::ActionSpace& space) {
  auto action = types::unflatten_action(values.span(), gripper, part_name(part), space);
  if (!action) return std::nullopt;
  return std::move(*action);
}

}  // namespace

Reducer::Reducer(ReducerParts parts)
    : config_(std::move(parts.config)),
      fsm_(config_),
      space_(std::move(parts.space)),
      recording_dir_(std::move(parts.recording_dir)),
      project_(std::move(parts.project)),
      robot_description_digest_(std::move(parts.robot_description_digest)),
      robot_json_(std::move(parts.robot_json)),
      post_reset_spec_(std::move(parts.post_reset_spec)),
      clock_(std::move(parts.clock)),
      anchor_(parts.anchor),
      gate_(std::move(parts.gate)),
      verbs_(std::move(parts.verbs)),
      mirror_(std::move(parts.mirror)),
      client_(std::move(parts.client)),
      task_(std::move(parts.task)),
      record_handoff_(std::move(parts.record_handoff)),
      proprio_rx_(std::move(parts.proprio_rx)),
      dispatched_rx_(std::move(parts.dispatched_rx)),
      frames_(std::move(parts.frames)),
      inputs_(std::move(parts.inputs)),
      manifest_(std::move(parts.manifest)),
      tokens_(parts.token_seed ? types::UuidMaker(*parts.token_seed) : types::UuidMaker()) {}

Reducer::~Reducer() = default;

void Reducer::run(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs) {
  for (;;) {
    const std::optional<std::int64_t> now = reducer->begin_turn();
    if (!now) return;
    auto input = inputs.recv_for(reducer->wait_budget(*now));
    if (input) {
      reducer->step_and_apply(std::move(*input));
    } else if (input.error() == ingest::RecvError::kDisconnected) {
      // Nobody can reach the session any more; keep what was recorded.
      reducer->finalize_episode_if_terminal(true);
      return;
    }
  }
}

std::thread spawn_reducer(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs) {
  return detail::spawn_or_abort("ostrel-reducer", "spawn reducer",
                                [reducer = std::move(reducer), inputs = std::move(inputs)]() mutable {
                                  Reducer::run(std::move(reducer), std::move(inputs));
                                });
}

std::optional<std::int64_t> Reducer::begin_turn() {
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();
  drain_recorded_frames();
  const Status status = mirror_->read();
  if (status.shutdown) {
    finalize_episode_if_terminal(true);
    return std::nullopt;
  }
  const std::int64_t t = now();
  uplink_proprio(t, status.parts_enabled);
  fire_due_timers(t);
  return t;
}

std::chrono::nanoseconds Reducer::wait_budget(std::int64_t now) const {
  std::int64_t budget = std::chrono::nanoseconds(kMaxWait).count();
  for (const auto& [kind, deadline] : timers_) {
    // Written to stay clear of overflow: deadlines may be saturated at the
    // i64 maximum and now may be anything.
    if (deadline <= now) return std::chrono::nanoseconds(0);
    if (deadline - now < budget) budget = deadline - now;
  }
  return std::chrono::nanoseconds(budget);
}

void Reducer::fire_due_timers(std::int64_t now) {
  std::vector<Timer> due;
  for (const Timer& timer : timers_) {
    if (timer.second <= now) due.push_back(timer);
  }
  std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.second < b.second; });
  for (const Timer& timer : due) {
    // An earlier firing of this turn may have cancelled or re-armed this
    // timer; a cancelled timer must not fire (it would, say, time out the
    // reset window of an episode that already ended).
    const auto it = std::find(timers_.begin(), timers_.end(), timer);
    if (it == timers_.end()) continue;
    timers_.erase(it);
    step_and_apply(Injected{fsm::input::TimerFired{.t_ns = timer.second, .kind = timer.first}, nullptr});
  }
}

void Reducer::uplink_proprio(std::int64_t now, bool parts_enabled) {
  if (!client_) return;
  for (auto& [name, part] : parts_) {  // name order
    if (!part.holds_anything()) continue;
    if (part.last_sent && now - *part.last_sent <= kUplinkIntervalNs) continue;
    if (!name.empty() && !parts_enabled) continue;
    part.last_sent = now;
    v0::ObservationUpdate update;
    update.set_t_ns(now);
    *update.mutable_proprio() = proprio_sample_for(name);
    client_->send(std::move(update));
  }
}

void Reducer::step_and_apply(Injected injected) {
  fsm::StepResult result = fsm::step(config_, fsm_, injected.input);
  if (!result) {
    answer(injected.ack, AckGroup::Answer::rejected(result.error().text));
    return;
  }
  // The record is prepared only once the state machine accepted the open: a
  // refused open must neither close nor replace the live episode's record,
  // nor leave files behind for an episode that never existed.
  if (const auto* open = std::get_if<fsm::input::OpenEpisode>(&injected.input)) {
    prepare_episode(*open, result->fsm);
  }
  fsm_ = std::move(result->fsm);
  for (fsm::Effect& effect : result->effects) apply(effect);
  // A terminal episode's files are written before the mirror shows it
  // terminal: whoever waited for the end (Session::terminate) finds them
  // complete. It is shown closing first, so that an opener who saw the files
  // (a manifest line) waits for that rather than find the episode live.
  if (closing()) mirror_->set_closing();
  finalize_episode_if_terminal(false);
  publish_mirror();
  answer(injected.ack, AckGroup::Answer::accepted());
}

void Reducer::prepare_episode(const fsm::input::OpenEpisode& open, const fsm::SessionFsm& next) {
  // Whatever record is still open (a TERMINAL episode's) is written first,
  // with the outcome the current state shows.
  finalize_episode_if_terminal(true);

  const std::string& id = open.episode_id.str();
  sidecar_.emplace(id, project_, config_.session_id.str(), config_.robot_id.str(), config_.cell_id.str(),
                   task_ ? task_->get() : std::string(), anchor_.monotonic_ns, anchor_.unix_ns,
                   recording_dir_ ? v0::RECORDING_MODE_LOCAL : v0::RECORDING_MODE_SIDECAR_ONLY);
  const auto [t, t_unix] = clock_->stamp_now();
  // A retake successor is born with the claim still driving: its record
  // starts attributed to that claim, as the gate attributes its actions.
  if (open.born_claimed && next.claim &&
      (next.gate_mode == fsm::GateMode::Intervention || next.gate_mode == fsm::GateMode::Bypass)) {
    sidecar_->open_provenance(t, next.claim->provenance().to_pb());
  }
  sidecar_->open_bounds(t, t_unix);
  if (open.born_claimed) sidecar_->mark_born_claimed();
  if (next.episode && next.episode->post_reset_phases) sidecar_->mark_post_reset_declared();
  if (open.parent_episode_id) sidecar_->set_retake(open.parent_episode_id->str(), id);

  plan_marks_.clear();  // they mark the previous record's spans
  recorder_.reset();
  if (!recording_dir_) return;
  auto path = sidecar::episode_file_path(*recording_dir_, id, sidecar::kMcapSuffix);
  if (!path) return;
  auto writer = sidecar::McapEpisodeWriter::create(*path, anchor_.monotonic_ns, anchor_.unix_ns, robot_json_);
  if (!writer) return;
  recorder_.emplace(std::move(*writer));
  if (frames_) {
    frame_generation_ = frames_->open();
    frames_recorded_.clear();
  }
}

void Reducer::apply(fsm::Effect& effect) {
  std::visit([this](auto& e) { on_effect(e); }, effect);
}

void Reducer::on_effect(const fsm::effect::SetGateMode& e) {
  const types::ProvenanceTag provenance = fsm_.claim ? fsm_.claim->provenance() : types::ProvenanceTag{};
  std::shared_ptr<const gate::GatePlan> stored;
  switch (e.mode) {
    case fsm::GateMode::Passthrough: {
      stored = gate_->store_plan(e.agent_drives ? gate::GatePlan(gate::AgentEpisodePlan{provenance})
                                                : gate::GatePlan(gate::PassthroughPlan{}));
      gate_->clear_intake();
      break;
    }
    case fsm::GateMode::Intervention: {
      const bool blend = config_.handoff.kind == fsm::HandoffKind::Immediate && config_.handoff.param >= 1;
      const gate::BlendSchedule schedule =
          blend ? gate::BlendSchedule::cross_fade(now(), config_.handoff.param, space_.interpolation)
                : gate::BlendSchedule::none();
      stored = gate_->store_plan(gate::InterventionPlan{provenance, schedule});
      break;
    }
    case fsm::GateMode::Bypass:
      stored = gate_->store_plan(gate::BypassPlan{provenance});
      break;
    case fsm::GateMode::Reset:
      stored = gate_->store_plan(gate::ResetPlan{provenance});
      break;
  }
  if (sidecar_) plan_marks_.emplace_back(std::move(stored), sidecar_->provenance_mark());
}

void Reducer::on_effect(const fsm::effect::InvokeVerb& e) {
  verbs_->request_unit(e.verb);  // the state machine never asks for a send
}

void Reducer::on_effect(const fsm::effect::ArmTimer& e) {
  std::erase_if(timers_, [&](const Timer& t) { return t.first == e.kind; });
  timers_.emplace_back(e.kind, e.deadline_ns);
}

void Reducer::on_effect(const fsm::effect::CancelTimer& e) {
  std::erase_if(timers_, [&](const Timer& t) { return t.first == e.kind; });
}

void Reducer::on_effect(const fsm::effect::OpenSuccessor& e) {
  fsm::input::OpenEpisode open;
  open.t_ns = now();
  open.episode_id = e.successor;
  open.parent_episode_id = e.predecessor;
  open.born_claimed = true;
  open.optimistic_verification = e.optimistic_verification;
  if (post_reset_spec_) {
    open.post_reset_phases = true;
    if (const auto* remote = std::get_if<RemoteReset>(&*post_reset_spec_)) {
      open.post_reset_window = fsm::ResetWindowSpec{remote->prompt, remote->timeout_ns, remote->expected_actor};
    }
  }
  inputs_.send(Injected{std::move(open), nullptr});
}

void Reducer::on_effect(const fsm::effect::MintLeaseToken&) {
  inputs_.send(Injected{fsm::input::LeaseMinted{.t_ns = now(), .token = types::SharedStr(tokens_.next_hyphenated())},
                        nullptr});
}

void Reducer::on_effect(const fsm::effect::MarkResetUnverified&) {
  if (sidecar_) sidecar_->mark_reset_unverified();
}

void Reducer::on_effect(const fsm::effect::MarkPostResetFailed&) {
  if (sidecar_) sidecar_->mark_post_reset_failed();
}

void Reducer::on_effect(fsm::effect::EmitEvent& e) {
  if (sidecar_) sidecar_->push_event(e.event);
  if (recorder_) (void)recorder_->write_event(e.event);
  if (client_) {
    v0::GateClientMessage msg;
    *msg.mutable_event() = std::move(e.event);
    client_->send(std::move(msg));
  }
}

void Reducer::answer(const std::shared_ptr<AckGroup>& group, const AckGroup::Answer& answer) {
  if (!group) return;
  std::optional<v0::DirectiveAck> ack = group->record(answer);
  if (!ack || !client_) return;
  v0::GateClientMessage msg;
  *msg.mutable_ack() = std::move(*ack);
  client_->send(std::move(msg));
}

void Reducer::publish_mirror() {
  ReducerStatus s;
  std::optional<types::ClaimId> claim_id;
  if (fsm_.claim) {
    s.claim_held = true;
    s.active_provenance = fsm_.claim->provenance();
    claim_id = fsm_.claim->claim_id;
  }
  if (claim_id != last_claim_id_) {
    last_claim_id_ = std::move(claim_id);
    ++claim_generation_;
  }
  s.claim_generation = claim_generation_;
  if (const auto& episode = fsm_.episode) {
    s.episode_id = episode->episode_id;
    s.phase = static_cast<std::uint8_t>(episode->phase.kind);
    s.phase_detail = episode->phase.detail();
    if (phase_is(*episode, fsm::PhaseKind::Terminal)) s.terminal_outcome = static_cast<std::uint8_t>(episode->phase.outcome);
    s.pinned_outcome = static_cast<std::uint8_t>(episode->pinned_outcome);
    s.post_reset_failed = episode->post_reset_failed;
    s.agent_invited = episode->agent_invited;
    s.agent_engaged = episode->agent_engaged;
    s.invite_closed = episode->invite_closed;
  }
  s.plane_connected = fsm_.plane_connected;
  s.gate_mode = static_cast<std::uint8_t>(fsm_.gate_mode);
  mirror_->update(s);
}

bool Reducer::closing() const {
  return fsm_.episode && phase_is(*fsm_.episode, fsm::PhaseKind::Terminal) && (sidecar_ || recorder_);
}

void Reducer::finalize_episode_if_terminal(bool force) {
  std::optional<fsm::TerminalOutcome> outcome;
  if (fsm_.episode && phase_is(*fsm_.episode, fsm::PhaseKind::Terminal)) {
    outcome = fsm_.episode->phase.outcome;
  } else if (!force) {
    return;
  }
  if (!sidecar_ && !recorder_) return;

  // Every tick and every frame of the episode reaches its MCAP file before
  // the footer.
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();
  finish_frames();

  std::optional<v0::Sidecar> record;
  if (sidecar_) {
    sidecar::SidecarBuilder builder = std::move(*sidecar_);
    sidecar_.reset();
    if (outcome) builder.set_outcome(fsm::to_pb(*outcome));
    const auto [t, t_unix] = clock_->stamp_now();
    builder.close_bounds(t, t_unix);
    if (auto finished = std::move(builder).finish(robot_description_digest_)) record = std::move(*finished);
  }

  const auto probe = [this] {
    if (close_probe_) close_probe_();
  };
  // The MCAP file is whole and on the device before the sidecar and the
  // manifest line say the episode is recorded: a crash in between leaves an
  // unlisted file, never a listed one without its summary.
  if (recorder_) {
    sidecar::McapEpisodeWriter writer = std::move(*recorder_);
    recorder_.reset();
    probe();
    (void)std::move(writer).finish();
  }
  if (record && recording_dir_) {
    probe();
    auto path = sidecar::write_sidecar(*recording_dir_, *record);
    if (path && manifest_) {
      probe();
      (void)manifest_->append(*record, *path);
    }
  }
  probe();
}

void Reducer::drain_gate_records() {
  if (record_handoff_) {
    if (std::optional<gate::RecordConsumer> fresh = record_handoff_->take()) {
      // What is left in the previous ring belongs to an episode whose file is
      // already closed.
      if (records_) records_->clear();
      records_ = std::move(fresh);
      record_plan_.reset();
      record_tag_ = nullptr;
    }
  }
  if (!records_) return;
  while (records_->pop_into([this](gate::GateRecord&& record) { handle_record(std::move(record)); })) {
  }
}

const v0::ProvenanceTag& Reducer::record_tag_pb(const gate::GateRecord& record) {
  if (record.plan) {
    record_plan_ = record.plan;
    record_tag_ = nullptr;
    took_up(record);
  }
  if (record.provenance != record_tag_) {
    record_tag_ = record.provenance;
    record_tag_pb_ = record.provenance->to_pb();
  }
  return record_tag_pb_;
}

void Reducer::took_up(const gate::GateRecord& record) {
  const auto it = std::find_if(plan_marks_.begin(), plan_marks_.end(),
                               [&](const auto& stored) { return stored.first == record.plan; });
  if (it == plan_marks_.end()) return;
  if (sidecar_) sidecar_->gate_took_up(it->second, record.t_ns);
  plan_marks_.erase(plan_marks_.begin(), it + 1);
}

void Reducer::handle_record(gate::GateRecord&& record) {
  if (record.proprio) {
    const auto values = record.proprio->span();
    part_mut("").joint_pos.assign(values.begin(), values.end());
    if (recorder_) {
      v0::ObservationUpdate update;
      update.set_t_ns(record.t_ns);
      *update.mutable_proprio() = proprio_sample_for("");
      (void)recorder_->write_observation(update);
    }
  }
  const v0::ProvenanceTag& provenance = record_tag_pb(record);
  if (!recorder_) return;
  std::optional<v0::Action> action;
  if (const std::optional<v0::NoopReason> reason = gate::noop_reason(record.kind)) {
    action.emplace();
    action->mutable_noop()->set_reason(*reason);
  } else if (record.action) {
    action = rebuild(record.action->values, record.action->gripper, record.action->part, space_);
  }
  write_action(action ? &*action : nullptr, kGateSource, provenance, record.t_ns, record.t_ns, record.tick);
}

void Reducer::write_action(const v0::Action* action, std::string_view source_id,
                           const v0::ProvenanceTag& provenance, std::int64_t t_emitted_ns, std::int64_t t_obs_ns,
                           std::uint64_t seq) {
  v0::ActionChunk chunk;
  if (action) *chunk.add_actions() = *action;
  chunk.set_source_id(std::string(source_id));
  *chunk.mutable_provenance() = provenance;
  chunk.set_t_emitted_ns(t_emitted_ns);
  chunk.set_t_obs_ns(t_obs_ns);
  chunk.set_seq(seq);
  (void)recorder_->write_action(chunk);
}

void Reducer::drain_recorded_frames() {
  if (!frames_) return;
  while (std::optional<RecordedFrame> frame = frames_->try_take()) {
    if (!recorder_ || frame->generation != frame_generation_) continue;
    if (recorder_->write_image(frame->camera, frame->image, frame->t_ns)) ++frames_recorded_[frame->camera];
  }
}

void Reducer::finish_frames() {
  if (!frames_ || frame_generation_ == 0) return;
  frames_->close();
  // Frames still being encoded when the wait gives up are counted as
  // dropped here, and discarded when they arrive.
  const bool settled = frames_->settle();
  drain_recorded_frames();
  frame_generation_ = 0;
  std::vector<std::pair<std::string, std::string>> counts;
  for (const std::unique_ptr<CameraRecorder>& camera : frames_->cameras()) {
    const std::uint64_t dropped = camera->take_dropped() + (settled ? 0 : camera->in_flight());
    const auto found = frames_recorded_.find(camera->camera());
    const std::uint64_t recorded = found == frames_recorded_.end() ? 0 : found->second;
    if (recorded == 0 && dropped == 0) continue;
    counts.emplace_back(camera->camera(), frame_counts(recorded, dropped, camera->fps()));
  }
  if (recorder_ && !counts.empty()) (void)recorder_->write_metadata(sidecar::kCameraFramesMetadata, counts);
}

void Reducer::drain_dispatched_actions() {
  while (auto dispatched = dispatched_rx_.try_recv()) {
    if (!recorder_) continue;
    const std::optional<v0::Action> action =
        rebuild(dispatched->values, dispatched->gripper, dispatched->part, space_);
    write_action(action ? &*action : nullptr, kBypassSource, dispatched->provenance.to_pb(), dispatched->t_ns, 0,
                 dispatched->seq);
  }
}

void Reducer::drain_proprio_reports() {
  while (auto report = proprio_rx_.try_recv()) {
    PartProprio& part = part_mut(report->part);
    if (report->joint_vel) part.joint_vel = std::move(*report->joint_vel);
    if (report->ee_pose) part.ee_pose = std::move(*report->ee_pose);
    if (report->gripper) part.gripper = *report->gripper;
    if (report->joint_pos) part.joint_pos = std::move(*report->joint_pos);
    if (recorder_) {
      v0::ObservationUpdate update;
      update.set_t_ns(now());
      *update.mutable_proprio() = proprio_sample_for(report->part);
      (void)recorder_->write_observation(update);
    }
  }
}

PartProprio& Reducer::part_mut(std::string_view name) {
  auto it = parts_.find(name);
  if (it == parts_.end()) it = parts_.emplace(std::string(name), PartProprio{}).first;
  return it->second;
}

v0::ProprioSample Reducer::proprio_sample_for(std::string_view name) const {
  v0::ProprioSample sample;
  sample.set_part(std::string(name));
  const auto it = parts_.find(name);
  if (it == parts_.end()) return sample;
  const PartProprio& part = it->second;
  sample.mutable_joint_pos()->Add(part.joint_pos.begin(), part.joint_pos.end());
  sample.mutable_joint_vel()->Add(part.joint_vel.begin(), part.joint_vel.end());
  if (part.ee_pose) *sample.mutable_ee_pose() = *part.ee_pose;
  if (part.gripper) sample.set_gripper(*part.gripper);
  return sample;
}

}  // namespace ostrel::runtime
