// EpisodeFile: one episode's MCAP file, written on its own thread.
//
// The reducer hands over what it drained (gate records, dispatched actions,
// proprioception reports, encoded camera frames) and the episode's events,
// by moving each into a bounded queue. The file's thread, "ostrel-record",
// turns each into its protocol messages (an action chunk, an observation
// update, an event, an image), encodes them into the open chunk, and
// compresses and writes each chunk as it closes. Everything the file
// receives goes through that one queue, so it lands in hand-over order.
//
// The reducer never waits: a hand-over that finds the queue full is dropped
// and its messages counted (messages_dropped(); frame() says whether it
// queued the frame, for the camera's count). Only the close waits: after
// begin_close() hand-overs wait for room, and finish() waits until the
// thread has written everything queued, then the file's end.
//
// Waking: the thread sleeps on a doorbell with no time-out, and a wake-up
// costs the reducer a system call, so wake(), once per turn, rings it only
// when there is work that cannot wait: what was handed over since the last
// ring is as old as a chunk may grow (the policy's max age: written now, it
// closes its chunk at once), the open chunk has fallen due (the thread
// publishes when), or a quarter of the queue is taken. So at 1 kHz the
// thread wakes about once a second, and a crash still loses about a second
// at most; an idle file never wakes it, and no file has no thread.
//
// Observations carry the part's whole proprioception: the thread keeps its
// own copy, updated by the same records and reports as the reducer's. A
// dropped record or report would let the copies part ways, so the next one
// that reaches the queue is preceded by a copy of the reducer's parts.
//
// Ownership: owned by the EpisodeRecorder for one episode file; the thread
// is its own. Thread safety: every member is for one thread, the owner's
// (the reducer); the thread touches only its own state and the queue.
#ifndef OSTREL_RUNTIME_EPISODE_FILE_H_
#define OSTREL_RUNTIME_EPISODE_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/gate/gate.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/ingest/mapped_pages.h"
#include "ostrel/ingest/ring.h"
#include "ostrel/runtime/frame_recording.h"
#include "ostrel/runtime/part_proprio.h"
#include "ostrel/runtime/proprio.h"
#include "ostrel/sidecar/error.h"
#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/types/action.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/episode.pb.h"

namespace ostrel::runtime {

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

class EpisodeFile {
 public:
  // Hand-overs the queue holds: about four seconds of a 1 kHz loop.
  static constexpr std::size_t kQueueSlots = 4096;
  // Hand-overs that wake the thread however young they are.
  static constexpr std::size_t kRingEvery = kQueueSlots / 4;

  struct Parts {
    std::filesystem::path path;
    std::int64_t anchor_monotonic_ns = 0;
    std::int64_t anchor_unix_ns = 0;
    std::string robot_json;  // empty: not written
    std::shared_ptr<const types::ActionSpace> space;  // turns flat vectors back into actions
    sidecar::ChunkPolicy policy;  // its clock is the session's
    PartsProprio parts;  // the proprioception so far
  };

  // Creates the file with its header and metadata (on the calling thread)
  // and starts the thread. Errors: the writer's, or Mcap when no thread can
  // be started.
  static std::expected<std::unique_ptr<EpisodeFile>, sidecar::SidecarError> create(Parts parts);

  EpisodeFile(const EpisodeFile&) = delete;
  EpisodeFile& operator=(const EpisodeFile&) = delete;
  // Without finish(): stops the thread and leaves the file unfinished.
  ~EpisodeFile();

  // A tick record, after the reducer applied its observation to `parts`.
  void record(gate::GateRecord&& record, const PartsProprio& parts);
  void dispatched(DispatchedAction&& action);
  // A report drained at `t_ns`, after the reducer applied it to `parts`.
  void report(ProprioReport&& report, std::int64_t t_ns, const PartsProprio& parts);
  void event(const v0::EpisodeEvent& event);
  // False when the frame was dropped (counted among the messages too).
  bool frame(RecordedFrame&& frame);
  // End of a turn: rings the thread when its work cannot wait (see above).
  void wake();

  // From here on hand-overs wait for room instead of dropping.
  void begin_close();
  // Messages dropped because the queue was full; final once the close began.
  std::uint64_t messages_dropped() const { return messages_dropped_; }
  // Waits until the thread has written everything handed over, then
  // `camera_frames` as the camera counts' metadata (when not empty), then
  // the file's end (synced); stops the thread. The file is spent afterwards.
  std::expected<void, sidecar::SidecarError> finish(std::vector<std::pair<std::string, std::string>> camera_frames);

 private:
  struct Report {
    ProprioReport report;
    std::int64_t t_ns = 0;
  };
  // A copy of the reducer's parts, after a drop.
  struct PartsCopy {
    PartsProprio parts;
  };
  using Job = std::variant<gate::GateRecord, DispatchedAction, Report, v0::EpisodeEvent, RecordedFrame, PartsCopy>;
  using JobRing = ingest::SpscRing<Job, kQueueSlots>;
  enum class Stop : std::uint8_t { None, Finish, Abandon };
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  EpisodeFile(sidecar::McapEpisodeWriter writer, std::shared_ptr<const types::ActionSpace> space,
              std::shared_ptr<const types::Clock> clock, std::int64_t max_age_ns, PartsProprio parts);

  // Reducer's side. `parts`: the reducer's, when the item updates them.
  template <class T>
  bool hand_over(T& item, std::uint64_t messages, const PartsProprio* parts);
  template <class T>
  bool push(T& item);
  bool handed();  // counts a hand-over; true
  void ring();
  void stop(Stop how);

  // Thread's side.
  void run();
  void write(gate::GateRecord&& record);
  void write(DispatchedAction&& action);
  void write(Report&& report);
  void write(v0::EpisodeEvent&& event);
  void write(RecordedFrame&& frame);
  void write(PartsCopy&& copy);
  void write_action(v0::Action* action, std::string_view source_id, const v0::ProvenanceTag& provenance,
                    std::int64_t t_emitted_ns, std::int64_t t_obs_ns, std::uint64_t seq);
  void write_observation(std::int64_t t_ns, std::string_view part);
  std::expected<void, sidecar::SidecarError> write_end();

  // Shared. The queue is lock-free (single producer, single consumer);
  // the doorbells are the only locks, each held for a count.
  ingest::MappedPtr<JobRing> jobs_;
  ingest::Doorbell work_;  // rung by the reducer: jobs, a due chunk, the stop
  ingest::Doorbell room_;  // rung by the thread after taking jobs off
  // Stored release by the reducer after camera_frames_; loaded acquire by
  // the thread before its last drain of the queue.
  std::atomic<Stop> stop_{Stop::None};
  // When the open chunk falls due (kNever: empty). Relaxed both ways: a
  // hint for wake(); the thread checks the age itself when woken.
  std::atomic<std::int64_t> due_ns_{kNever};
  std::vector<std::pair<std::string, std::string>> camera_frames_;  // the reducer's until stop_
  std::expected<void, sidecar::SidecarError> result_;  // the thread's until it is joined
  std::shared_ptr<const types::Clock> clock_;  // null: no age rule
  std::int64_t max_age_ns_;
  std::thread thread_;

  // Reducer's side.
  std::uint64_t messages_dropped_ = 0;
  std::size_t unrung_ = 0;  // hand-overs since the last ring
  std::int64_t first_unrung_ns_ = 0;  // when the first of them was handed over
  bool closing_ = false;    // hand-overs wait for room
  bool parts_stale_ = false;  // a dropped item updated the parts
  std::int64_t rung_due_ = kNever;  // the due time wake() last rang for
  // The plan a dropped record carried: the next record handed over carries
  // it instead, so that the thread holds the plan its records point into.
  std::shared_ptr<const gate::GatePlan> orphan_plan_;

  // Thread's side.
  std::optional<sidecar::McapEpisodeWriter> writer_;
  std::shared_ptr<const types::ActionSpace> space_;
  PartsProprio parts_;
  // The newest plan a record carried, which later records point into, and
  // its converted tag, cached by address (meaningful while plan_ holds it).
  std::shared_ptr<const gate::GatePlan> plan_;
  const types::ProvenanceTag* tag_ = nullptr;
  v0::ProvenanceTag tag_pb_;
  v0::ActionChunk chunk_;  // reused per message
  v0::ObservationUpdate update_;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_EPISODE_FILE_H_
