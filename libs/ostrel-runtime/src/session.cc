#include "ostrel/runtime/session.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "session_core.h"

namespace ostrel::runtime {

namespace detail {

void SessionCore::shutdown() {
  stopping.store(true, std::memory_order_seq_cst);
  mirror->set_shutdown();
  tripwire_token.shutdown();
  verbs->stop();
  std::vector<std::thread> joining;
  {
    types::MutexLock lock(threads_mu);
    joining.swap(threads);
  }
  const std::thread::id self = std::this_thread::get_id();
  bool on_session_thread = verbs->on_dispatch_thread();
  for (std::thread& t : joining) {
    if (t.joinable() && t.get_id() == self) {
      t.detach();  // it ends on its own once this call returns
      on_session_thread = true;
    }
  }
  if (on_session_thread) {
    // Called from inside a verb, a hook or a pump (a Python callable may shut
    // its own session down or drop its last handle). The threads to join may
    // be waiting for this very call to return: the verb-outcome pump ends only
    // after the dispatcher does. A detached reaper joins them instead.
    // Shared with the fallback below, which must detach them if no reaper starts.
    auto threads = std::make_shared<std::vector<std::thread>>(std::move(joining));
    try {
      std::thread([threads, dispatch = verbs] {
        for (std::thread& t : *threads) {
          if (t.joinable()) t.join();
        }
        dispatch->join();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for the reaper: the threads end on their own, unjoined.
      for (std::thread& t : *threads) {
        if (t.joinable()) t.detach();
      }
    }
  } else {
    for (std::thread& t : joining) {
      if (t.joinable()) t.join();
    }
    verbs->join();
  }
  std::shared_ptr<controlplane::ControlPlaneClient> released;
  {
    types::MutexLock lock(client_mu);
    released.swap(client);
  }
  // The last holder's release stops the client and joins its thread.
}

void SessionCore::adopt(std::thread thread) {
  types::MutexLock lock(threads_mu);
  threads.push_back(std::move(thread));
}

std::expected<void, RuntimeError> SessionCore::wake_uplink() {
  types::MutexLock lock(threads_mu);
  if (!dormant_uplink) return {};
  if (stopping.load(std::memory_order_seq_cst)) return std::unexpected(RuntimeError::ShuttingDown{});
  auto started = spawn_media_uplink(std::move(*dormant_uplink));
  dormant_uplink.reset();
  if (!started) return std::unexpected(std::move(started.error()));
  threads.push_back(std::move(*started));
  return {};
}

bool SessionCore::on_own_thread() {
  if (verbs->on_dispatch_thread()) return true;
  const std::thread::id self = std::this_thread::get_id();
  types::MutexLock lock(threads_mu);
  return std::ranges::any_of(threads, [&](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace detail

namespace {

using detail::SessionCore;

// The debug form of the phase a status shows: "None", or "Some(...)" around
// Resetting, Ready, Running, Intervention(sub-phase), Terminal(outcome) or
// PostReset.
std::string phase_debug(const Status& s) {
  static constexpr const char* kSub[] = {"Engage", "Settle", "Release", "Retake"};
  static constexpr const char* kOutcome[] = {"Success", "Failure", "Abort", "AbortedRetake"};
  const auto named = [](const char* const* names, std::size_t n, std::uint8_t i) {
    return i < n ? std::string(names[i]) : std::to_string(i);
  };
  std::string inner;
  switch (static_cast<fsm::PhaseKind>(s.phase)) {
    case fsm::PhaseKind::Resetting:
      inner = "Resetting";
      break;
    case fsm::PhaseKind::Ready:
      inner = "Ready";
      break;
    case fsm::PhaseKind::Running:
      inner = "Running";
      break;
    case fsm::PhaseKind::Intervention:
      inner = "Intervention(" + named(kSub, std::size(kSub), s.phase_detail) + ")";
      break;
    case fsm::PhaseKind::Terminal:
      inner = "Terminal(" + named(kOutcome, std::size(kOutcome), s.phase_detail) + ")";
      break;
    case fsm::PhaseKind::PostReset:
      inner = "PostReset";
      break;
    default:
      return "None";
  }
  return "Some(" + inner + ")";
}

std::optional<fsm::ResetWindowSpec> window_of(const std::optional<ResetSpec>& spec) {
  const auto* remote = spec ? std::get_if<RemoteReset>(&*spec) : nullptr;
  if (remote == nullptr) return std::nullopt;
  return fsm::ResetWindowSpec{remote->prompt, remote->timeout_ns, remote->expected_actor};
}

// Waits until pred(status) holds or shutdown, asking `interrupt` between
// slices; nothing once it asked to stop.
template <class Pred>
std::optional<Status> wait_or_interrupt(const Mirror& mirror, Pred pred, const Interrupt& interrupt) {
  if (!interrupt) return mirror.wait_until(pred);
  for (;;) {
    if (std::optional<Status> s = mirror.wait_until_for(pred, kInterruptSlice)) return s;
    if (interrupt()) return std::nullopt;
  }
}

// The status shows a live episode: opened, not TERMINAL, not in its
// post-reset, not closing.
bool live(const Status& s) {
  return s.phase != kNoEpisodePhase && !s.phase_is(fsm::PhaseKind::Terminal) &&
         !s.phase_is(fsm::PhaseKind::PostReset) && !s.closing;
}

AgentOutcome assemble_agent_outcome(fsm::TerminalOutcome outcome, const types::EpisodeId& id, const Status& s) {
  AgentOutcome out{.episode_id = id, .outcome = outcome, .detail = {}, .recording_ref = std::nullopt};
  if (s.agent_task && s.agent_task->episode_id == id.view()) {
    out.detail = s.agent_task->detail;
    if (!s.agent_task->recording_ref.empty()) out.recording_ref = s.agent_task->recording_ref;
  }
  return out;
}

}  // namespace

std::expected<Episode, RuntimeError> Session::start_episode_with(std::string_view task, EpisodeOptions options,
                                                                 const Interrupt& interrupt) const {
  SessionCore& c = *core_;
  if (c.on_own_thread()) {
    // Every way to an open episode waits (for a post-reset to end, for the
    // open to be decided); only the refusals return at once.
    const Status s = c.mirror->read();
    if (s.shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
    if (live(s)) return std::unexpected(RuntimeError::EpisodeActive{});
    return std::unexpected(RuntimeError::OwnThread{"start_episode"});
  }

  // A previous episode's post-reset may take long, and its close (its files
  // written before the mirror shows it TERMINAL) takes a moment: both are
  // waited for outside the lock, which is then held only until the reducer
  // decided our open.
  std::unique_lock serial(c.start_mu, std::defer_lock);
  Status s;
  for (;;) {
    if (!wait_or_interrupt(*c.mirror, Mirror::settled, interrupt)) {
      return std::unexpected(RuntimeError::Interrupted{"start_episode"});
    }
    serial.lock();
    s = c.mirror->read();
    if (s.shutdown || Mirror::settled(s)) break;
    serial.unlock();  // another opener's episode ended meanwhile
  }
  if (s.shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
  if (live(s)) return std::unexpected(RuntimeError::EpisodeActive{});
  const std::optional<types::EpisodeId> previous = s.episode_id;

  types::EpisodeId id = types::new_episode_id();
  c.task->set(std::string(task));
  auto [records, records_rx] = gate::make_record_ring();
  c.record_handoff->set(std::move(records_rx));

  std::optional<ResetSpec> pre = options.pre_reset ? std::move(*options.pre_reset) : c.resets->default_pre();
  std::optional<ResetSpec> post = options.post_reset ? std::move(*options.post_reset) : c.resets->default_post();
  c.resets->set_episode(id, pre, post);
  const bool local_pre = !pre || std::holds_alternative<LocalReset>(*pre);
  if (local_pre) c.pending_pre_reset->set(id);

  fsm::input::OpenEpisode open;
  open.t_ns = c.now();
  open.episode_id = id;
  open.optimistic_verification = c.optimistic_verification;
  open.post_reset_phases = post.has_value();
  open.pre_reset_window = window_of(pre);
  open.post_reset_window = window_of(post);
  open.agent_invite = std::move(options.agent_invite);
  c.send(std::move(open));

  // Stay serialised until the reducer has decided the open. The only other
  // opener is the reducer itself (a retake successor queued before ours):
  // when the mirror shows an episode other than the one checked above, our
  // open was refused and waiting for it would never end.
  s = c.mirror->wait_until(
      [&](const Status& st) { return st.episode_id.has_value() && (*st.episode_id == id || st.episode_id != previous); });
  serial.unlock();
  if (s.shutdown || !s.episode_is(id)) {
    if (local_pre) c.pending_pre_reset->set(std::nullopt);
    if (s.shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
    return std::unexpected(RuntimeError::EpisodeActive{});
  }

  if (local_pre) {
    ResetHookResult result{.ok = true, .verified = true};
    if (pre) result = run_reset_hook(*std::get<LocalReset>(*pre).hook, task);
    c.send(fsm::input::ResetResult{.t_ns = c.now(), .ok = result.ok, .verification = result.verification()});
  }
  const std::optional<Status> opened =
      wait_or_interrupt(*c.mirror, [&](const Status& st) { return Mirror::opened(st, id); }, interrupt);
  if (!opened) {
    // Nobody could ever hold this episode: end it, and return once the
    // reducer has (from RESETTING or READY it ends at once, without a
    // post-reset), so that the next open finds the session free.
    if (const Status now = c.mirror->read(); now.episode_is(id) && live(now)) {
      c.send(fsm::input::Terminate{
          .t_ns = c.now(), .outcome = fsm::TerminalOutcome::Abort, .reason = "interrupted while opening"});
      c.mirror->wait_ended(id);
    }
    if (local_pre) c.pending_pre_reset->set(std::nullopt);
    return std::unexpected(RuntimeError::Interrupted{"start_episode"});
  }
  s = *opened;
  if (local_pre) c.pending_pre_reset->set(std::nullopt);

  if (s.shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
  if (!s.phase_is(fsm::PhaseKind::Ready)) {
    return std::unexpected(RuntimeError::ResetFailed{"episode entered " + phase_debug(s) + " instead of READY"});
  }
  return Episode(*this, std::move(id), gate::Gate(c.gate, c.clock, std::move(records)));
}

std::expected<void, RuntimeError> Session::terminate_episode(const types::EpisodeId& id,
                                                             fsm::TerminalOutcome outcome, std::string reason,
                                                             const Interrupt& interrupt) const {
  SessionCore& c = *core_;
  const Status s = c.mirror->read();
  if (s.shutdown || !s.episode_is(id) || s.phase_is(fsm::PhaseKind::Terminal) ||
      s.phase_is(fsm::PhaseKind::PostReset)) {
    return {};
  }
  c.send(fsm::input::Terminate{.t_ns = c.now(), .outcome = outcome, .reason = std::move(reason)});
  // A verb or hook that ends its episode cannot wait for the end, which may
  // need its own thread (a post-reset hook, the next verb): the end is queued.
  if (c.on_own_thread()) return {};
  if (!wait_or_interrupt(*c.mirror, [&](const Status& st) { return Mirror::ended(st, id); }, interrupt)) {
    return std::unexpected(RuntimeError::Interrupted{"terminate"});
  }
  return {};
}

std::expected<void, RuntimeError> Session::report_proprio(ProprioReport report) const {
  SessionCore& c = *core_;
  if (!report.part.empty() && !types::declared_part(c.space, report.part)) {
    return std::unexpected(RuntimeError::InvalidDeclaration{types::TypesError::unknown_part(report.part)});
  }
  c.proprio.send(std::move(report));
  return {};
}

std::expected<void, RuntimeError> Session::publish_frame(std::string_view camera, RgbFrame frame) const {
  SessionCore& c = *core_;
  const auto it = c.cameras.find(camera);
  if (it == c.cameras.end()) return std::unexpected(RuntimeError::UnknownCamera{std::string(camera)});
  const detail::CameraInfo& info = it->second;
  if (!info.uplink || !info.uplink->takes_frames()) return {};  // nothing would carry it anywhere
  const std::uint64_t expected = std::uint64_t{info.width} * info.height * 3;
  if (frame.width != info.width || frame.height != info.height || frame.pixels.size() != expected) {
    return std::unexpected(RuntimeError::Media{
        media::MediaError::frame_size(frame.pixels.size(), expected, "RGB8 at the camera's declared resolution")});
  }
  info.uplink->admit_and_enqueue(c.now(), std::move(frame.pixels), frame.width, frame.height);
  return {};
}

std::expected<void, RuntimeError> Session::record_camera(std::string_view camera, RecordSettings settings) const {
  SessionCore& c = *core_;
  const auto it = c.cameras.find(camera);
  if (it == c.cameras.end()) return std::unexpected(RuntimeError::UnknownCamera{std::string(camera)});
  if (std::optional<RuntimeError> invalid = check_record_settings(camera, settings)) return std::unexpected(*invalid);
  CameraRecorder* recorder = it->second.uplink ? it->second.uplink->recorder() : nullptr;
  if (recorder == nullptr) return std::unexpected(RuntimeError::NoRecordingDir{std::string(camera)});
  if (settings.fps > 0) {
    if (auto woken = c.wake_uplink(); !woken) return woken;
  }
  recorder->configure(settings);
  return {};
}

Status Session::status() const { return core_->mirror->read(); }

bool Session::episode_done(const types::EpisodeId& id) const {
  const Status s = core_->mirror->read();
  return s.shutdown || !s.episode_is(id) || s.phase_is(fsm::PhaseKind::Terminal) ||
         s.phase_is(fsm::PhaseKind::PostReset);
}

std::expected<AgentOutcome, RuntimeError> Session::run_agent(std::string_view prompt, EpisodeOptions options) const {
  SessionCore& c = *core_;
  if (auto allowed = may_wait("agent"); !allowed) return std::unexpected(allowed.error());
  if (c.missing_verb) {
    return std::unexpected(RuntimeError::MissingVerb{"run_agent (an agent invite is a live engage path)",
                                                     *c.missing_verb,
                                                     "wire the robot's control before inviting an agent"});
  }
  auto episode = start_episode_with(prompt, std::move(options));
  if (!episode) {
    if (episode.error().is<RuntimeError::ResetFailed>()) {
      const Status s = c.mirror->read();
      if (s.episode_id && s.phase_is(fsm::PhaseKind::Terminal) && s.invite_closed) {
        return assemble_agent_outcome(static_cast<fsm::TerminalOutcome>(s.terminal_outcome), *s.episode_id, s);
      }
    }
    return std::unexpected(episode.error());
  }
  const types::EpisodeId id = episode->id();
  c.send(fsm::input::Start{.t_ns = c.now()});
  const Status s = c.mirror->wait_ended(id);
  if (s.shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
  // No longer current: a retake replaced it.
  const fsm::TerminalOutcome outcome = s.episode_is(id) ? static_cast<fsm::TerminalOutcome>(s.terminal_outcome)
                                                        : fsm::TerminalOutcome::AbortedRetake;
  return assemble_agent_outcome(outcome, id, s);
}

std::expected<void, RuntimeError> Session::may_wait(std::string_view call) const {
  if (core_->on_own_thread()) return std::unexpected(RuntimeError::OwnThread{call});
  return {};
}

void Session::shutdown() const { core_->shutdown(); }

const std::string& Session::session_id() const { return core_->session_id; }
const v0::RegisterRequest& Session::register_request() const { return core_->register_request; }
const std::vector<std::string>& Session::part_names() const { return core_->part_names; }

gate::GateDecision Episode::gate(std::span<const double> values, std::optional<double> gripper,
                                 std::optional<std::span<const double>> proprio) {
  if (!first_tick_) {
    first_tick_ = true;
    session_.core_->send(fsm::input::FirstGatedAction{.t_ns = session_.core_->now()});
  }
  return gate_.gate(values, gripper, proprio);
}

}  // namespace ostrel::runtime
