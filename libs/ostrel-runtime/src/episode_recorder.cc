#include "ostrel/runtime/episode_recorder.h"

#include <algorithm>
#include <utility>

namespace ostrel::runtime {

namespace {

constexpr std::string_view kGateSource = "ostrel.gate";
constexpr std::string_view kBypassSource = "ostrel.bypass-pump";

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

EpisodeRecorder::EpisodeRecorder(RecorderParts parts)
    : space_(std::move(parts.space)),
      recording_dir_(std::move(parts.recording_dir)),
      manifest_(std::move(parts.manifest)),
      project_(std::move(parts.project)),
      robot_description_digest_(std::move(parts.robot_description_digest)),
      robot_json_(std::move(parts.robot_json)),
      clock_(std::move(parts.clock)),
      anchor_(parts.anchor),
      task_(std::move(parts.task)),
      record_handoff_(std::move(parts.record_handoff)),
      proprio_rx_(std::move(parts.proprio_rx)),
      dispatched_rx_(std::move(parts.dispatched_rx)),
      frames_(std::move(parts.frames)) {}

EpisodeRecorder::~EpisodeRecorder() = default;

void EpisodeRecorder::open(const fsm::input::OpenEpisode& open, const fsm::SessionFsm& next,
                           const fsm::SessionConfig& config) {
  const std::string& id = open.episode_id.str();
  sidecar_.emplace(id, project_, config.session_id.str(), config.robot_id.str(), config.cell_id.str(),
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
  writer_.reset();
  if (!recording_dir_) return;
  auto path = sidecar::episode_file_path(*recording_dir_, id, sidecar::kMcapSuffix);
  if (!path) return;
  auto writer = sidecar::McapEpisodeWriter::create(*path, anchor_.monotonic_ns, anchor_.unix_ns, robot_json_,
                                                   {.clock = clock_});
  if (!writer) return;
  writer_.emplace(std::move(*writer));
  if (frames_) {
    frame_generation_ = frames_->open();
    frames_recorded_.clear();
  }
}

void EpisodeRecorder::plan_stored(std::shared_ptr<const gate::GatePlan> plan) {
  if (sidecar_) plan_marks_.emplace_back(std::move(plan), sidecar_->provenance_mark());
}

void EpisodeRecorder::record_event(const v0::EpisodeEvent& event) {
  if (sidecar_) sidecar_->push_event(event);
  if (writer_) (void)writer_->write_event(event);
}

void EpisodeRecorder::mark_reset_unverified() {
  if (sidecar_) sidecar_->mark_reset_unverified();
}

void EpisodeRecorder::mark_post_reset_failed() {
  if (sidecar_) sidecar_->mark_post_reset_failed();
}

void EpisodeRecorder::drain() {
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();
  drain_recorded_frames();
  // The reducer drains at least every turn, so a chunk closes within a turn
  // of its oldest message turning a second old, however few messages come.
  if (writer_) (void)writer_->close_chunk_if_due();
}

void EpisodeRecorder::close(std::optional<fsm::TerminalOutcome> outcome) {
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

  // The MCAP file is whole and on the device before the sidecar and the
  // manifest line say the episode is recorded: a crash in between leaves an
  // unlisted file, never a listed one without its summary.
  if (writer_) {
    sidecar::McapEpisodeWriter writer = std::move(*writer_);
    writer_.reset();
    probe();
    // Final already: finish() waits for room for the last chunk rather than
    // drop it, and for the recording thread to write everything.
    const std::uint64_t dropped = writer.messages_dropped();
    (void)std::move(writer).finish();
    if (record) record->set_mcap_messages_dropped(dropped);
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

void EpisodeRecorder::drain_gate_records() {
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

const v0::ProvenanceTag& EpisodeRecorder::record_tag_pb(const gate::GateRecord& record) {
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

void EpisodeRecorder::took_up(const gate::GateRecord& record) {
  const auto it = std::find_if(plan_marks_.begin(), plan_marks_.end(),
                               [&](const auto& stored) { return stored.first == record.plan; });
  if (it == plan_marks_.end()) return;
  if (sidecar_) sidecar_->gate_took_up(it->second, record.t_ns);
  plan_marks_.erase(plan_marks_.begin(), it + 1);
}

void EpisodeRecorder::handle_record(gate::GateRecord&& record) {
  if (record.proprio) {
    const auto values = record.proprio->span();
    part_mut("").joint_pos.assign(values.begin(), values.end());
    if (writer_) {
      v0::ObservationUpdate update;
      update.set_t_ns(record.t_ns);
      *update.mutable_proprio() = proprio_sample_for("");
      (void)writer_->write_observation(update);
    }
  }
  const v0::ProvenanceTag& provenance = record_tag_pb(record);
  if (!writer_) return;
  std::optional<v0::Action> action;
  if (const std::optional<v0::NoopReason> reason = gate::noop_reason(record.kind)) {
    action.emplace();
    action->mutable_noop()->set_reason(*reason);
  } else if (record.action) {
    action = rebuild(record.action->values, record.action->gripper, record.action->part, space_);
  }
  write_action(action ? &*action : nullptr, kGateSource, provenance, record.t_ns, record.t_ns, record.tick);
}

void EpisodeRecorder::write_action(const v0::Action* action, std::string_view source_id,
                                   const v0::ProvenanceTag& provenance, std::int64_t t_emitted_ns,
                                   std::int64_t t_obs_ns, std::uint64_t seq) {
  v0::ActionChunk chunk;
  if (action) *chunk.add_actions() = *action;
  chunk.set_source_id(std::string(source_id));
  *chunk.mutable_provenance() = provenance;
  chunk.set_t_emitted_ns(t_emitted_ns);
  chunk.set_t_obs_ns(t_obs_ns);
  chunk.set_seq(seq);
  (void)writer_->write_action(chunk);
}

void EpisodeRecorder::drain_recorded_frames() {
  if (!frames_) return;
  while (std::optional<RecordedFrame> frame = frames_->try_take()) {
    if (!writer_ || frame->generation != frame_generation_) continue;
    if (writer_->write_image(frame->camera, frame->image, frame->t_ns)) ++frames_recorded_[frame->camera];
  }
}

void EpisodeRecorder::finish_frames() {
  if (!frames_ || frame_generation_ == 0) return;
  frames_->close();
  // Frames still being encoded when the wait gives up are counted as
  // dropped here, and discarded when they arrive.
  const bool settled = frames_->settle();
  drain_recorded_frames();
  frame_generation_ = 0;
  // Frames in chunks the disk could not take are not in the file: they
  // count as dropped. The last chunk is handed over first, so that none of
  // them can still be dropped after the counts are written.
  if (writer_) (void)writer_->close_chunk_waiting();
  std::vector<std::pair<std::string, std::string>> counts;
  for (const std::unique_ptr<CameraRecorder>& camera : frames_->cameras()) {
    const std::uint64_t lost = writer_ ? writer_->images_dropped(camera->camera()) : 0;
    const std::uint64_t dropped = camera->take_dropped() + (settled ? 0 : camera->in_flight()) + lost;
    const auto found = frames_recorded_.find(camera->camera());
    const std::uint64_t recorded = (found == frames_recorded_.end() ? 0 : found->second) - lost;
    if (recorded == 0 && dropped == 0) continue;
    counts.emplace_back(camera->camera(), frame_counts(recorded, dropped, camera->fps()));
  }
  if (writer_ && !counts.empty()) (void)writer_->write_metadata(sidecar::kCameraFramesMetadata, counts);
}

void EpisodeRecorder::drain_dispatched_actions() {
  while (auto dispatched = dispatched_rx_.try_recv()) {
    if (!writer_) continue;
    const std::optional<v0::Action> action =
        rebuild(dispatched->values, dispatched->gripper, dispatched->part, space_);
    write_action(action ? &*action : nullptr, kBypassSource, dispatched->provenance.to_pb(), dispatched->t_ns, 0,
                 dispatched->seq);
  }
}

void EpisodeRecorder::drain_proprio_reports() {
  while (auto report = proprio_rx_.try_recv()) {
    PartProprio& part = part_mut(report->part);
    if (report->joint_vel) part.joint_vel = std::move(*report->joint_vel);
    if (report->ee_pose) part.ee_pose = std::move(*report->ee_pose);
    if (report->gripper) part.gripper = *report->gripper;
    if (report->joint_pos) part.joint_pos = std::move(*report->joint_pos);
    if (writer_) {
      v0::ObservationUpdate update;
      update.set_t_ns(clock_->stamp_now().first);
      *update.mutable_proprio() = proprio_sample_for(report->part);
      (void)writer_->write_observation(update);
    }
  }
}

PartProprio& EpisodeRecorder::part_mut(std::string_view name) {
  auto it = parts_.find(name);
  if (it == parts_.end()) it = parts_.emplace(std::string(name), PartProprio{}).first;
  return it->second;
}

v0::ProprioSample EpisodeRecorder::proprio_sample_for(std::string_view name) const {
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
