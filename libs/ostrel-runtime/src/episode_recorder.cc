#include "ostrel/runtime/episode_recorder.h"

#include <algorithm>
#include <utility>

namespace ostrel::runtime {

EpisodeRecorder::EpisodeRecorder(RecorderParts parts)
    : space_(std::make_shared<const types::ActionSpace>(std::move(parts.space))),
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
  file_.reset();
  if (!recording_dir_) return;
  auto path = sidecar::episode_file_path(*recording_dir_, id, sidecar::kMcapSuffix);
  if (!path) return;
  sidecar::ChunkPolicy policy;
  policy.clock = clock_;
  auto file = EpisodeFile::create({.path = std::move(*path),
                                   .anchor_monotonic_ns = anchor_.monotonic_ns,
                                   .anchor_unix_ns = anchor_.unix_ns,
                                   .robot_json = robot_json_,
                                   .space = space_,
                                   .policy = std::move(policy),
                                   .parts = parts_});
  if (!file) return;
  file_ = std::move(*file);
  file_plan_ = nullptr;
  if (frames_) {
    frame_generation_ = frames_->open();
    frames_recorded_.clear();
    frames_lost_.clear();
  }
}

void EpisodeRecorder::plan_stored(std::shared_ptr<const gate::GatePlan> plan) {
  if (sidecar_) plan_marks_.emplace_back(std::move(plan), sidecar_->provenance_mark());
}

void EpisodeRecorder::record_event(const v0::EpisodeEvent& event) {
  if (sidecar_) sidecar_->push_event(event);
  if (file_) file_->event(event);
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
  if (file_) file_->wake();
}

void EpisodeRecorder::close(std::optional<fsm::TerminalOutcome> outcome) {
  // Every tick and every frame of the episode reaches its MCAP file before
  // the footer: from here on nothing handed over is dropped.
  if (file_) file_->begin_close();
  drain_gate_records();
  drain_dispatched_actions();
  drain_proprio_reports();
  std::vector<std::pair<std::string, std::string>> camera_frames = finish_frames();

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
  if (file_) {
    std::unique_ptr<EpisodeFile> file = std::move(file_);
    probe();
    // Final already: nothing is dropped once the close began.
    if (record) record->set_mcap_messages_dropped(file->messages_dropped());
    (void)file->finish(std::move(camera_frames));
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
    }
  }
  if (!records_) return;
  while (records_->pop_into([this](gate::GateRecord&& record) { handle_record(std::move(record)); })) {
  }
}

void EpisodeRecorder::took_up(const gate::GateRecord& record) {
  const auto it = std::find_if(plan_marks_.begin(), plan_marks_.end(),
                               [&](const auto& stored) { return stored.first == record.plan; });
  if (it == plan_marks_.end()) return;
  if (sidecar_) sidecar_->gate_took_up(it->second, record.t_ns);
  plan_marks_.erase(plan_marks_.begin(), it + 1);
}

void EpisodeRecorder::handle_record(gate::GateRecord&& record) {
  if (record.proprio) apply_tick(parts_, record.proprio->span());
  if (record.plan) {
    took_up(record);
    record_plan_ = record.plan;
  }
  if (!file_) return;
  // The file's thread reads a record's provenance through the plan it holds:
  // the first record a file gets under a plan brings that plan, even when
  // the record that first carried it went before the file was opened.
  if (!record.plan && file_plan_ != record_plan_.get()) record.plan = record_plan_;
  if (record.plan) file_plan_ = record.plan.get();
  file_->record(std::move(record), parts_);
}

void EpisodeRecorder::drain_recorded_frames() {
  if (!frames_) return;
  while (std::optional<RecordedFrame> frame = frames_->try_take()) {
    if (!file_ || frame->generation != frame_generation_) continue;
    std::uint64_t& recorded = frames_recorded_[frame->camera];
    std::uint64_t& lost = frames_lost_[frame->camera];
    ++(file_->frame(std::move(*frame)) ? recorded : lost);
  }
}

std::vector<std::pair<std::string, std::string>> EpisodeRecorder::finish_frames() {
  std::vector<std::pair<std::string, std::string>> counts;
  if (!frames_ || frame_generation_ == 0) return counts;
  frames_->close();
  // Frames still being encoded when the wait gives up are counted as
  // dropped here, and discarded when they arrive.
  const bool settled = frames_->settle();
  drain_recorded_frames();
  frame_generation_ = 0;
  const auto count = [](const auto& per_camera, std::string_view camera) -> std::uint64_t {
    const auto found = per_camera.find(camera);
    return found == per_camera.end() ? 0 : found->second;
  };
  for (const std::unique_ptr<CameraRecorder>& camera : frames_->cameras()) {
    // Frames the file's queue had no room for count as dropped.
    const std::uint64_t dropped =
        camera->take_dropped() + (settled ? 0 : camera->in_flight()) + count(frames_lost_, camera->camera());
    const std::uint64_t recorded = count(frames_recorded_, camera->camera());
    if (recorded == 0 && dropped == 0) continue;
    counts.emplace_back(camera->camera(), frame_counts(recorded, dropped, camera->fps()));
  }
  return counts;
}

void EpisodeRecorder::drain_dispatched_actions() {
  while (auto dispatched = dispatched_rx_.try_recv()) {
    if (file_) file_->dispatched(std::move(*dispatched));
  }
}

void EpisodeRecorder::drain_proprio_reports() {
  while (auto report = proprio_rx_.try_recv()) {
    apply_report(parts_, *report);
    if (file_) file_->report(std::move(*report), clock_->stamp_now().first, parts_);
  }
}

v0::ProprioSample EpisodeRecorder::proprio_sample_for(std::string_view name) const {
  return proprio_sample(parts_, name);
}

}  // namespace ostrel::runtime
