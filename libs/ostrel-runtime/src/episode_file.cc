/*
 * Records one episode to an MCAP file on a thread of its own. The caller hands gate records,
 * bypass dispatches, proprio reports, events and camera frames into a fixed ring of jobs, and the
 * thread pops them and writes them through the episode writer. Before begin_close, a full ring
 * drops the item and counts its messages, so the caller never blocks; after it, the caller waits
 * for room. The caller rings the thread every kRingEvery items, when a chunk falls due, or when
 * its oldest waiting item reaches the chunk age limit. finish() stops the thread, writes the end
 * and returns the writer's result.
 */
#include "ostrel/runtime/episode_file.h"

#include <system_error>

#include "ostrel/ingest/thread.h"

namespace ostrel::runtime {

namespace {

// Source ids stamped on each action chunk: gate records carry the first, bypass dispatches the
// second.
constexpr std::string_view kGateSource = "ostrel.gate";
constexpr std::string_view kBypassSource = "ostrel.bypass-pump";

// The action a flat vector stands for, or nothing when it does not fit the
// space.
std::optional<v0::Action> rebuild(const types::StepValues& values, std::optional<double> gripper,
                                  const std::optional<types::SharedStr>& part, const types::ActionSpace& space) {
  // A missing part is passed as an empty name; a vector that does not fit the space yields no
  // action, and the caller then writes a chunk with no actions.
  auto action =
      types::unflatten_action(values.span(), gripper, part ? part->view() : std::string_view(), space);
  if (!action) return std::nullopt;
  return std::move(*action);
}

}  // namespace

std::expected<std::unique_ptr<EpisodeFile>, sidecar::SidecarError> EpisodeFile::create(Parts parts) {
  // The clock and age limit are copied out first, since the policy is moved into the writer below.
  std::shared_ptr<const types::Clock> clock = parts.policy.clock;
  const std::int64_t max_age_ns = parts.policy.max_age_ns;
  auto writer = sidecar::McapEpisodeWriter::create(parts.path, parts.anchor_monotonic_ns, parts.anchor_unix_ns,
                                                   parts.robot_json, std::move(parts.policy));
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::unique_ptr<EpisodeFile> file(new EpisodeFile(std::move(*writer), std::move(parts.space), std::move(clock),
                                                    max_age_ns, std::move(parts.parts)));
  try {
    // The thread holds a raw pointer, so the file must outlive it; the destructor joins the thread
    // through stop() before the file goes away.
    file->thread_ = ingest::spawn_named("ostrel-record", [f = file.get()] { f->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        sidecar::SidecarError::Mcap{std::string("cannot start the recording thread: ") + e.what()});
  }
  return file;
}

EpisodeFile::EpisodeFile(sidecar::McapEpisodeWriter writer, std::shared_ptr<const types::ActionSpace> space,
                         std::shared_ptr<const types::Clock> clock, std::int64_t max_age_ns, PartsProprio parts)
    : jobs_(ingest::make_mapped<JobRing>()),
      clock_(std::move(clock)),
      max_age_ns_(max_age_ns),
      writer_(std::move(writer)),
      space_(std::move(space)),
      parts_(std::move(parts)) {}

EpisodeFile::~EpisodeFile() {
  // Abandon makes the thread return without calling write_end.
  if (thread_.joinable()) stop(Stop::Abandon);
}

void EpisodeFile::record(gate::GateRecord&& record, const PartsProprio& parts) {
  // A record bringing a new plan supersedes any plan a dropped record left behind; a record
  // without one inherits that leftover, so the thread still gets the plan it reads provenance
  // through.
  if (record.plan) {
    orphan_plan_.reset();
  } else if (orphan_plan_) {
    record.plan = std::move(orphan_plan_);
  }
  const bool observed = record.proprio.has_value();
  // A record with proprio makes two messages (observation and action), so its drop counts two;
  // only such records pass the parts, so only their failure marks the parts stale.
  if (hand_over(record, observed ? 2 : 1, observed ? &parts : nullptr)) return;
  // Dropped: keep its plan for the next record.
  if (record.plan) orphan_plan_ = std::move(record.plan);
}

void EpisodeFile::dispatched(DispatchedAction&& action) { (void)hand_over(action, 1, nullptr); }

void EpisodeFile::report(ProprioReport&& report, std::int64_t t_ns, const PartsProprio& parts) {
  Report item{std::move(report), t_ns};
  (void)hand_over(item, 1, &parts);
}

void EpisodeFile::event(const v0::EpisodeEvent& event) {
  v0::EpisodeEvent copy = event;
  (void)hand_over(copy, 1, nullptr);
}

// Returns whether the frame was queued, for the caller's per-camera counts.
bool EpisodeFile::frame(RecordedFrame&& frame) { return hand_over(frame, 1, nullptr); }

void EpisodeFile::wake() {
  // Every kRingEvery items the thread is rung whatever the time.
  if (unrung_ >= kRingEvery) return ring();
  if (!clock_) return;
  const std::int64_t due = due_ns_.load(std::memory_order_relaxed);  // a hint; see due_ns_
  // Each due time rings at most once: rung_due_ remembers the one already rung, so a due time the
  // thread has not yet moved past does not ring every turn.
  const bool due_unrung = due != kNever && due != rung_due_;
  // Nothing waiting and no new due time: skip reading the clock.
  if (unrung_ == 0 && !due_unrung) return;
  const std::int64_t now = clock_->stamp_now().first;
  if (due_unrung && now >= due) {
    rung_due_ = due;
    return ring();
  }
  // What waits is as old as a chunk may grow: written now, it closes a
  // chunk at once.
  if (unrung_ > 0 && now - first_unrung_ns_ >= max_age_ns_) ring();
}

void EpisodeFile::ring() {
  // The count restarts, and the next handed item restamps first_unrung_ns_.
  unrung_ = 0;
  work_.ring();
}

// From here a full ring makes push wait for room instead of dropping.
void EpisodeFile::begin_close() { closing_ = true; }

std::expected<void, sidecar::SidecarError> EpisodeFile::finish(
    std::vector<std::pair<std::string, std::string>> camera_frames) {
  // A second finish, or one after the thread was stopped, fails rather than joining twice.
  if (!thread_.joinable()) return std::unexpected(sidecar::SidecarError::Mcap{"the writer is finished"});
  camera_frames_ = std::move(camera_frames);
  stop(Stop::Finish);
  return std::move(result_);
}

template <class T>
bool EpisodeFile::hand_over(T& item, std::uint64_t messages, const PartsProprio* parts) {
  // The parts go over only when an earlier drop left the thread's copy behind, and then the whole
  // current parts are sent.
  if (parts && parts_stale_) {
    // The copy holds this item's update already: applying it twice is
    // applying it once.
    PartsCopy copy{*parts};
    // If even the copy finds no room, the item is not tried, so the thread never gets it ahead of
    // the parts it depends on.
    if (!push(copy)) {
      messages_dropped_ += messages;
      return false;
    }
    parts_stale_ = false;
  }
  if (push(item)) return true;
  messages_dropped_ += messages;
  // The thread missed this update: the next item with parts sends a full copy first.
  if (parts) parts_stale_ = true;
  return false;
}

template <class T>
bool EpisodeFile::push(T& item) {
  // The item is moved only into a free slot: a failed push leaves it whole.
  if (jobs_->try_emplace(std::in_place_type<T>, std::move(item))) return handed();
  if (!closing_) return false;
  for (;;) {
    // The room count is read before retrying, so a ring between the retry and the wait still wakes
    // it.
    const std::uint64_t seen = room_.rings();
    if (jobs_->try_emplace(std::in_place_type<T>, std::move(item))) return handed();
    // Rings the thread so it drains the ring and frees room.
    ring();
    room_.wait(seen);
  }
}

bool EpisodeFile::handed() {
  // The first item since the last ring stamps when the oldest waiting item arrived, which wake()
  // ages against max_age_ns_.
  if (unrung_++ == 0 && clock_) first_unrung_ns_ = clock_->stamp_now().first;
  return true;
}

void EpisodeFile::stop(Stop how) {
  stop_.store(how, std::memory_order_release);  // pairs with run()'s acquire load
  // Rung after the store, so the thread's next pass sees the stop.
  work_.ring();
  thread_.join();
}

void EpisodeFile::run() {
  for (;;) {
    // The ring count is read before draining, so work handed over during the drain rings past it
    // and the wait returns at once.
    const std::uint64_t seen = work_.rings();
    // Acquire pairs with stop()'s release store: everything handed over
    // before it, and camera_frames_, are this thread's to see.
    const Stop stopping = stop_.load(std::memory_order_acquire);
    bool took = false;
    // Drains every job, each sent by its type to the matching write overload.
    while (jobs_->pop_into([this](Job&& job) { std::visit([this](auto&& item) { write(std::move(item)); }, std::move(job)); })) {
      took = true;
    }
    // Wakes a closing producer waiting in push.
    if (took) room_.ring();
    // The end is written only after the last drain, so everything handed over before stop is in
    // the file.
    if (stopping == Stop::Finish) result_ = write_end();
    if (stopping != Stop::None) return;
    (void)writer_->close_chunk_if_due();
    due_ns_.store(writer_->chunk_due_ns().value_or(kNever), std::memory_order_relaxed);  // a hint; see due_ns_
    work_.wait(seen);
  }
}

void EpisodeFile::write(gate::GateRecord&& record) {
  // The tick updates the thread's own parts before they are sampled; the observation is written
  // with an empty part.
  if (record.proprio) {
    apply_tick(parts_, record.proprio->span());
    write_observation(record.t_ns, "");
  }
  if (record.plan) {
    plan_ = std::move(record.plan);
    // A new plan clears the cached tag, so the next comparison converts the record's provenance
    // afresh.
    tag_ = nullptr;
  }
  // Provenance is converted to protobuf only when its pointer changes; otherwise the converted
  // copy is reused.
  if (record.provenance != tag_) {
    tag_ = record.provenance;
    tag_pb_ = record.provenance->to_pb();
  }
  std::optional<v0::Action> action;
  // Kinds with a noop reason write a noop action whatever values they hold.
  if (const std::optional<v0::NoopReason> reason = gate::noop_reason(record.kind)) {
    action.emplace();
    action->mutable_noop()->set_reason(*reason);
  } else if (record.action) {
    action = rebuild(record.action->values, record.action->gripper, record.action->part, *space_);
  }
  // Gate records use their own time as both emitted and observed time, and their tick as sequence.
  write_action(action ? &*action : nullptr, kGateSource, tag_pb_, record.t_ns, record.t_ns, record.tick);
}

void EpisodeFile::write(DispatchedAction&& dispatched) {
  std::optional<v0::Action> action = rebuild(dispatched.values, dispatched.gripper, dispatched.part, *space_);
  // Bypass actions have no observation time, written as zero, and use the dispatch sequence.
  write_action(action ? &*action : nullptr, kBypassSource, dispatched.provenance.to_pb(), dispatched.t_ns, 0,
               dispatched.seq);
}

void EpisodeFile::write(Report&& report) {
  apply_report(parts_, report.report);
  write_observation(report.t_ns, report.report.part);
}

void EpisodeFile::write(v0::EpisodeEvent&& event) { (void)writer_->write_event(event); }

void EpisodeFile::write(RecordedFrame&& frame) { (void)writer_->write_image(frame.camera, frame.image, frame.t_ns); }

// Replaces the thread's parts wholesale, catching up after dropped updates.
void EpisodeFile::write(PartsCopy&& copy) { parts_ = std::move(copy.parts); }

void EpisodeFile::write_action(v0::Action* action, std::string_view source_id, const v0::ProvenanceTag& provenance,
                               std::int64_t t_emitted_ns, std::int64_t t_obs_ns, std::uint64_t seq) {
  // chunk_ is reused for every action, so it is cleared first; Swap empties the action into it.
  chunk_.Clear();
  if (action) chunk_.add_actions()->Swap(action);
  chunk_.set_source_id(std::string(source_id));
  *chunk_.mutable_provenance() = provenance;
  chunk_.set_t_emitted_ns(t_emitted_ns);
  chunk_.set_t_obs_ns(t_obs_ns);
  chunk_.set_seq(seq);
  (void)writer_->write_action(chunk_);
}

void EpisodeFile::write_observation(std::int64_t t_ns, std::string_view part) {
  // update_ is reused likewise; the sample reads the parts as they stand after the update just
  // applied.
  update_.set_t_ns(t_ns);
  *update_.mutable_proprio() = proprio_sample(parts_, part);
  (void)writer_->write_observation(update_);
}

std::expected<void, sidecar::SidecarError> EpisodeFile::write_end() {
  // Per-camera frame counts, if any, go in as metadata before the writer finishes.
  if (!camera_frames_.empty()) (void)writer_->write_metadata(sidecar::kCameraFramesMetadata, camera_frames_);
  // The writer is moved out and writer_ emptied, since finish consumes the writer.
  sidecar::McapEpisodeWriter writer = std::move(*writer_);
  writer_.reset();
  return std::move(writer).finish();
}

}  // namespace ostrel::runtime
