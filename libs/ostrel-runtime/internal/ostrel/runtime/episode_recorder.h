// EpisodeRecorder: the open episode's recording, for the reducer.
//
// One episode at a time it keeps the sidecar record (SidecarBuilder) and the
// MCAP file (EpisodeFile), and hands them what the reducer gives it (the
// episode's events, sidecar flags, the plans it stores) and what it drains
// itself between inputs: the gate's tick records, the actions the runtime
// dispatched, proprioception reports and recorded camera frames. The file
// turns them into messages on its own thread; here they are only moved.
// close() writes the episode's files in the one order that makes a manifest
// line mean whole files: the MCAP file finished and synced, then the sidecar
// file, then the manifest line.
//
// It also keeps the latest proprioception of each part, from the tick
// records and the reports, which the reducer uplinks to the control plane.
//
// Recording failures are dropped: the episode goes on and the affected file
// is incomplete or missing.
//
// Ownership: owned by the Reducer; it owns the open records, the manifest
// and the receiving ends of the side streams, and shares the record handoff,
// the task cell and the frame recording with the session.
// Thread safety: none; the reducer's thread only.
#ifndef OSTREL_RUNTIME_EPISODE_RECORDER_H_
#define OSTREL_RUNTIME_EPISODE_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/fsm/config.h"
#include "ostrel/fsm/machine.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/episode_file.h"
#include "ostrel/runtime/frame_recording.h"
#include "ostrel/runtime/locked.h"
#include "ostrel/runtime/part_proprio.h"
#include "ostrel/runtime/proprio.h"
#include "ostrel/sidecar/builder.h"
#include "ostrel/sidecar/writer.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {

// The session clock's anchor: session time 0 and the wall clock read with it.
struct ClockAnchor {
  std::int64_t monotonic_ns = 0;
  std::int64_t unix_ns = 0;
};

// Everything an EpisodeRecorder is built from.
struct RecorderParts {
  types::ActionSpace space;                            // turns flat vectors back into actions
  std::optional<std::filesystem::path> recording_dir;  // none: records are not written
  std::optional<sidecar::ManifestWriter> manifest;     // opened in recording_dir
  std::string project;
  std::string robot_description_digest;
  std::string robot_json;  // the declaration's canonical JSON for each MCAP file; empty: not written
  std::shared_ptr<const types::Clock> clock;
  ClockAnchor anchor;
  std::shared_ptr<TaskCell> task;
  std::shared_ptr<RecordHandoff> record_handoff;
  ingest::Receiver<ProprioReport> proprio_rx;
  ingest::Receiver<DispatchedAction> dispatched_rx;
  std::shared_ptr<FrameRecording> frames;  // null: no camera can be recorded
};

class EpisodeRecorder {
 public:
  explicit EpisodeRecorder(RecorderParts parts);
  EpisodeRecorder(const EpisodeRecorder&) = delete;
  EpisodeRecorder& operator=(const EpisodeRecorder&) = delete;
  ~EpisodeRecorder();

  // Starts the record of an accepted OpenEpisode; `next` is the state the
  // open leads to. A record still open must be closed first.
  void open(const fsm::input::OpenEpisode& open, const fsm::SessionFsm& next, const fsm::SessionConfig& config);
  // A record (sidecar or MCAP file) is open.
  bool is_open() const { return sidecar_.has_value() || file_ != nullptr; }

  // Marks the sidecar's provenance at a plan the reducer just stored; the
  // first tick record carrying that plan moves the span boundary to its time.
  void plan_stored(std::shared_ptr<const gate::GatePlan> plan);
  // An episode event: into the sidecar record, then the MCAP file.
  void record_event(const v0::EpisodeEvent& event);
  void mark_reset_unverified();
  void mark_post_reset_failed();

  // Drains the side streams into the open file: tick records, dispatched
  // actions, proprioception reports, recorded frames; then wakes the file's
  // thread.
  void drain();
  void drain_gate_records();

  // Writes the open record's files, with `outcome` when the episode ended
  // with one: every side stream drained and the frames settled, the MCAP
  // file finished and synced, then the sidecar file, then the manifest line.
  void close(std::optional<fsm::TerminalOutcome> outcome);

  // The latest proprioception per part (name order; "" is the default part).
  PartsProprio& parts() { return parts_; }
  const PartsProprio& parts() const { return parts_; }
  v0::ProprioSample proprio_sample_for(std::string_view name) const;

  bool mcap_open_for_testing() const { return file_ != nullptr; }
  bool sidecar_open_for_testing() const { return sidecar_.has_value(); }
  // Called before each write of a close (the MCAP file's end, the sidecar
  // file, the manifest line) and once after the last: the point where a
  // fault-injection test kills the process.
  void set_close_probe_for_testing(std::function<void()> probe) { close_probe_ = std::move(probe); }

 private:
  void handle_record(gate::GateRecord&& record);
  void drain_dispatched_actions();
  void drain_proprio_reports();
  // Writes the encoded frames of the open episode file; drops any left from
  // an episode whose file is finished.
  void drain_recorded_frames();
  // Closes the episode's frame generation, waits for its last frames and
  // hands them over; returns the per-camera counts for the file's end.
  std::vector<std::pair<std::string, std::string>> finish_frames();
  // A record carrying a plan stored in this episode moves the sidecar's
  // provenance boundary to the record's time.
  void took_up(const gate::GateRecord& record);
  void probe() const {
    if (close_probe_) close_probe_();
  }

  std::optional<sidecar::SidecarBuilder> sidecar_;
  std::unique_ptr<EpisodeFile> file_;
  // The plan of the records drained last, and the plan file_ was last given.
  std::shared_ptr<const gate::GatePlan> record_plan_;
  const gate::GatePlan* file_plan_ = nullptr;
  std::shared_ptr<const types::ActionSpace> space_;
  std::optional<std::filesystem::path> recording_dir_;
  std::optional<sidecar::ManifestWriter> manifest_;
  std::string project_;
  std::string robot_description_digest_;
  std::string robot_json_;
  std::shared_ptr<const types::Clock> clock_;
  ClockAnchor anchor_;
  std::shared_ptr<TaskCell> task_;
  std::shared_ptr<RecordHandoff> record_handoff_;
  std::optional<gate::RecordConsumer> records_;
  // Plans stored in the open episode that no record has carried yet, in
  // order, each with the sidecar's provenance mark at its store. Held by
  // pointer so that an address is never reused while it waits.
  std::vector<std::pair<std::shared_ptr<const gate::GatePlan>, std::size_t>> plan_marks_;
  ingest::Receiver<ProprioReport> proprio_rx_;
  ingest::Receiver<DispatchedAction> dispatched_rx_;
  std::shared_ptr<FrameRecording> frames_;
  // The open file's frame generation (0: none) and the frames handed to it
  // and dropped by it, per camera.
  std::uint64_t frame_generation_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> frames_recorded_;
  std::map<std::string, std::uint64_t, std::less<>> frames_lost_;
  PartsProprio parts_;
  std::function<void()> close_probe_;  // tests only
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_EPISODE_RECORDER_H_
