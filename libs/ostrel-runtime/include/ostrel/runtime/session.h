// Session and Episode: the handles through which the integrator's threads
// act on a running session.
//
// The handles never touch the state machine. Every state change is injected
// into the reducer's input channel, and every question is answered from the
// Mirror. Calls that must see the effect of an input (starting, terminating
// or running an agent episode) inject and then wait on the mirror; every such
// wait also ends when the session shuts down, so no call blocks past
// shutdown.
//
// A Session is a cheap shared reference to the session built by
// SessionBuilder::build (builder.h); copies refer to the same session, and
// any number of threads may use them at once. The session shuts down when
// shutdown() is called or its last handle (Session or Episode) is dropped.
// Handles stay valid after shutdown: waits return at once, injections are
// dropped.
//
// An Episode is one rollout attempt: its gate (the caller's tick), its id and
// its session. It stays valid after its episode ended; its gate then answers
// by whatever plan is current, and its records go nowhere once a newer
// episode's ring replaced its ring at the reducer.
//
// Calls that wait on the session for a result (opening and running an agent
// episode) refuse to wait on one of the session's own threads (a verb, a
// reset hook, a log handler run by a pump or the reducer): they fail with
// OwnThread instead, since what they would wait for may need that very
// thread. Terminating from there queues the end and returns without waiting.
// What does not wait stays allowed there. The waits that can last
// long (another episode's post-reset, a pre-reset, a termination's
// post-reset) ask the caller's Interrupt between slices, so that a caller can
// stop waiting (Ctrl-C).
//
// Caller obligations: Episode::gate is called by one thread at a time per
// Episode. shutdown() and dropping the last handle on one of the session's
// own threads return without joining that thread; a detached reaper joins the
// others.
#ifndef OSTREL_RUNTIME_SESSION_H_
#define OSTREL_RUNTIME_SESSION_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/fsm/machine.h"
#include "ostrel/gate/gate.h"
#include "ostrel/media/bytes.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/proprio.h"
#include "ostrel/runtime/record_settings.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/status.h"
#include "ostrel/types/ids.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {

namespace detail {
struct SessionCore;
}  // namespace detail

// A per-episode reset override: absent uses the session's declaration; a
// present but empty inner value means "no reset for this episode".
using ResetOverride = std::optional<std::optional<ResetSpec>>;

struct EpisodeOptions {
  std::optional<fsm::AgentInvite> agent_invite;
  ResetOverride pre_reset;
  ResetOverride post_reset;
};

// Asked on the waiting thread between slices of a long wait, about every
// kInterruptSlice: true ends the wait, and the call, with Interrupted. An
// empty Interrupt never interrupts.
using Interrupt = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// The result of Session::run_agent.
struct AgentOutcome {
  types::EpisodeId episode_id;
  fsm::TerminalOutcome outcome = fsm::TerminalOutcome::Abort;
  std::string detail;                        // the plane's last agent-task detail for this episode
  std::optional<std::string> recording_ref;  // the plane's recording reference, when one came
};

// One camera frame: 8-bit RGB, row-major, width x height x 3 bytes.
struct RgbFrame {
  media::SharedBytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Episode;

class Session {
 public:
  // Opens an episode for `task` and runs its pre-reset: a local hook on this
  // thread, none at once, a remote window by the control plane. Waits first
  // for a previous episode's post-reset to end, and for an ended one's files
  // to be written (its manifest line may show before the mirror shows it
  // TERMINAL). Returns once the episode is READY. Errors: EpisodeActive (an
  // episode is live, a retake's successor too; nothing is injected),
  // ResetFailed("episode entered {:?} instead of READY") when the pre-reset
  // ended the episode, ShuttingDown, OwnThread (nothing is injected), and
  // Interrupted: before the open nothing is injected; after it the episode,
  // which nobody could hold, is ended ABORT ("interrupted while opening")
  // before the call returns. Concurrent calls are serialised until the
  // reducer has decided the open.
  std::expected<Episode, RuntimeError> start_episode_with(std::string_view task, EpisodeOptions options = {},
                                                          const Interrupt& interrupt = {}) const;

  // Ends the episode `id` with `outcome` and waits until it is TERMINAL (a
  // declared post-reset runs first) or no longer current. Does nothing, and
  // waits for nothing, when `id` is not the live episode or it already
  // ended. On one of the session's own threads it queues the end and returns
  // at once. Errors: Interrupted, once the termination was requested: the
  // outcome stands and the post-reset goes on.
  std::expected<void, RuntimeError> terminate_episode(const types::EpisodeId& id, fsm::TerminalOutcome outcome,
                                                      std::string reason, const Interrupt& interrupt = {}) const;

  // Patches the latest proprioception of one part (the empty name is the
  // robot as declared). An undeclared part name fails with
  // InvalidDeclaration(UnknownPart) before anything is queued.
  std::expected<void, RuntimeError> report_proprio(ProprioReport report) const;

  // Publishes one frame of a declared camera. UnknownCamera for an
  // undeclared name; a camera whose frames go nowhere (no media plane, no
  // stills, not recorded) takes any frame and drops it; otherwise the frame
  // must match the declared size (Media with the plane's frame-size error).
  std::expected<void, RuntimeError> publish_frame(std::string_view camera, RgbFrame frame) const;

  // Records the frames of a declared camera into the episode files from
  // now on: at most `settings.fps` per second of frame time, JPEG at
  // `settings.quality`, encoded on the uplink thread (frame_recording.h).
  // fps 0 stops recording the camera; calling again replaces the settings.
  // Errors: UnknownCamera; InvalidRecordRate, InvalidRecordQuality;
  // NoRecordingDir when the session writes no files; ShuttingDown.
  std::expected<void, RuntimeError> record_camera(std::string_view camera, RecordSettings settings) const;

  // A copy of the mirror's status.
  Status status() const;

  // True when the session is shutting down, the mirror shows no episode or
  // another one, or episode `id` is TERMINAL or in POST_RESET. A retaken
  // episode is done while its successor is live.
  bool episode_done(const types::EpisodeId& id) const;

  // Runs an agent-invited episode to its end (the options carry the
  // invite). A monitor-only session that lacks a live verb fails with
  // MissingVerb; OwnThread as may_wait.
  std::expected<AgentOutcome, RuntimeError> run_agent(std::string_view prompt, EpisodeOptions options) const;

  // Whether the calling thread may wait on this session: OwnThread(`call`)
  // on one of the session's own threads. For a caller that waits on another
  // thread's call (an agent run), which cannot tell who is waiting.
  std::expected<void, RuntimeError> may_wait(std::string_view call) const;

  // Sets the mirror's shutdown flag, stops the tripwire evaluator and the
  // verb dispatcher, and joins every thread of the session: the reducer
  // (which finalises the open episode's records) first, then the pumps in
  // start order, then the verb thread. Idempotent: a later call waits for the
  // verb thread again (an earlier call made on a session thread left the
  // joining to a reaper).
  void shutdown() const;

  // The session id (a hyphenated UUID) and the register request that a
  // control-plane client sends (built whether or not one is wired).
  const std::string& session_id() const;
  const v0::RegisterRequest& register_request() const;
  // The declared part names (empty unless the space is composite).
  const std::vector<std::string>& part_names() const;

 private:
  friend class SessionBuilder;
  friend class Episode;
  friend class SessionTesting;  // session_testing.h, for tests only
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::SessionCore> core_;
};

class Episode {
 public:
  Episode(Episode&&) noexcept = default;
  Episode& operator=(Episode&&) noexcept = default;

  // The caller's tick (gate::Gate::gate); the first call also injects
  // FirstGatedAction, which moves a READY episode to RUNNING.
  gate::GateDecision gate(std::span<const double> values, std::optional<double> gripper = std::nullopt,
                          std::optional<std::span<const double>> proprio = std::nullopt);

  const types::EpisodeId& id() const { return id_; }
  const Session& session() const { return session_; }
  std::uint64_t tick_count() const { return gate_.tick_count(); }
  // Gate records lost because the recording fell behind the caller's loop.
  std::uint64_t records_dropped() const { return gate_.records_dropped(); }

 private:
  friend class Session;
  Episode(Session session, types::EpisodeId id, gate::Gate gate)
      : session_(std::move(session)), id_(std::move(id)), gate_(std::move(gate)) {}

  Session session_;
  types::EpisodeId id_;
  gate::Gate gate_;
  bool first_tick_ = false;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_SESSION_H_
