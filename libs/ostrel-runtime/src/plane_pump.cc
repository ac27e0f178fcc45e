/*
 * Runs a thread that drains control-plane events. It turns connection changes and server messages
 * into reducer inputs and mirror updates, and hands intervention chunks to ChunkIntake. run
 * repeats turn, which handles at most one event, and waits on a doorbell rung on shutdown or on a
 * new event. The connected_ flag lets reconnect and disconnect inputs go out only on transitions,
 * and offline_warned_ limits the offline warning to once per outage. registered_ and acks_enabled_
 * reset on every connect or disconnect. Acknowledged directives send their inputs in an ack group
 * sized to the number of inputs.
 */
#include "ostrel/runtime/plane_pump.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "ostrel/controlplane/flags.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/ingest/thread.h"
#include "ostrel/runtime/log.h"
#include "ostrel/types/grants.h"
#include "ostrel/types/provenance.h"

namespace ostrel::runtime {

namespace {

namespace in = fsm::input;

// A linear search over the flags the response accepted.
bool accepts(const v0::RegisterResponse& response, std::string_view flag) {
  const auto& flags = response.accepted_feature_flags();
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string> directive_id(bool has, const std::string& id) {
  return has ? std::optional<std::string>(id) : std::nullopt;
}

// A claimant without a valid actor is an anonymous teleoperator.
types::ActorRef actor_of(const v0::Claim& claim) {
  // An actor present but failing from_pb also falls back to the anonymous teleoperator.
  if (claim.has_actor()) {
    if (auto actor = types::ActorRef::from_pb(claim.actor())) return std::move(*actor);
  }
  return types::ActorRef{{}, {}, types::ActorKind::Teleoperator};
}

// The actor is wrapped in a shared pointer to const.
fsm::ActiveClaim active_claim(const v0::Claim& claim) {
  return fsm::ActiveClaim{.source_name = types::SharedStr(claim.source_name()),
                          .claim_id = types::ClaimId(claim.claim_id()),
                          .actor = std::make_shared<const types::ActorRef>(actor_of(claim)),
                          .self_initiated = claim.self_initiated()};
}

fsm::Verification verification_of(const v0::ResetResult& result) {
  if (!result.has_verification()) return fsm::Verification::Absent;
  return result.verification().verified() ? fsm::Verification::Passed : fsm::Verification::Failed;
}

// Protocol TERMINAL_OUTCOME_* to the internal outcome; ABORT when unspecified
// or out of range.
fsm::TerminalOutcome outcome_of(int value) {
  // Each protocol value is shifted down by one, so the internal enum must list these outcomes in
  // the protocol's order. Unspecified and out-of-range values give Abort.
  if (value >= v0::TERMINAL_OUTCOME_SUCCESS && value <= v0::TERMINAL_OUTCOME_ABORTED_RETAKE) {
    return static_cast<fsm::TerminalOutcome>(value - 1);
  }
  return fsm::TerminalOutcome::Abort;
}

// A grant change's new status. A status the protocol does not define is no
// status at all: read as ACTIVE it would revive a revoked verb.
std::optional<fsm::GrantStatus> grant_status_of(int value) {
  switch (value) {
    case v0::GRANT_STATUS_ACTIVE:
      return fsm::GrantStatus::Active;
    case v0::GRANT_STATUS_DEMOTED:
      return fsm::GrantStatus::Demoted;
    case v0::GRANT_STATUS_REVOKED:
      return fsm::GrantStatus::Revoked;
    default:
      return std::nullopt;
  }
}

// The enum's number when `valid`, else 0.
std::uint8_t enum_byte(int value, bool valid) { return valid ? static_cast<std::uint8_t>(value) : 0; }

}  // namespace

// ids_ supplies successor episode ids on retake. It is seeded when the parts carry a seed and
// default-constructed otherwise.
PlanePump::PlanePump(PlanePumpParts parts)
    : p_(std::move(parts)), ids_(p_.id_seed ? types::UuidMaker(*p_.id_seed) : types::UuidMaker()) {}

// The zero timeout means a turn never blocks. It returns false when there is no client or no
// pending event, and the handled event is stamped with the clock's current time.
std::optional<bool> PlanePump::turn() {
  if (p_.mirror->read().shutdown) return std::nullopt;
  if (!p_.client) return false;
  std::optional<controlplane::PlaneEvent> event = p_.client->recv_event_timeout(std::chrono::nanoseconds(0));
  if (!event) return false;
  handle(*event, p_.clock->stamp_now().first);
  return true;
}

void PlanePump::run() {
  // The bell is registered with both the mirror and the client before the first count is read.
  auto bell = std::make_shared<ingest::Doorbell>();
  p_.mirror->ring_on_shutdown(bell);
  if (p_.client) p_.client->ring_on_event(bell);
  for (;;) {
    // Read before the turn looks at the mirror and the events: a ring after
    // either look ends the wait at once.
    const std::uint64_t seen = bell->rings();
    const std::optional<bool> handled = turn();
    if (!handled) return;
    // A turn that handled an event loops again at once, so queued events drain without waiting.
    if (!*handled) bell->wait(seen);
  }
}

void PlanePump::handle(const controlplane::PlaneEvent& event, std::int64_t now_ns) {
  using namespace controlplane;
  // PlaneReconnected is sent only on the move from disconnected to connected.
  if (std::holds_alternative<Connected>(event)) {
    // Flags belong to a connection; the new one has accepted none yet.
    p_.mirror->set_features(false, false);
    registered_ = false;
    if (!connected_) {
      send(in::PlaneReconnected{.t_ns = now_ns}, nullptr);
      connected_ = true;
    }
  } else if (const auto* registered = std::get_if<Registered>(&event)) {
    // A Registered event also counts as connecting when no Connected event came first.
    acks_enabled_ = accepts(registered->response, flags::kPlaneAcks);
    p_.mirror->set_features(accepts(registered->response, flags::kObsStills),
                            accepts(registered->response, flags::kParts));
    registered_ = true;
    // Recovery is logged only when an offline warning was logged for this outage.
    if (offline_warned_) {
      offline_warned_ = false;
      log_info("control plane reachable again; the session is online");
    }
    if (!connected_) {
      send(in::PlaneReconnected{.t_ns = now_ns}, nullptr);
      connected_ = true;
    }
  } else if (std::holds_alternative<Disconnected>(event)) {
    p_.mirror->set_features(false, false);
    // A connection that ends before registration counts as an outage and warns.
    if (!registered_) warn_offline("the connection ended before the control plane answered the register request");
    registered_ = false;
    if (connected_) {
      send(in::PlaneDisconnected{.t_ns = now_ns}, nullptr);
      connected_ = false;
    }
    acks_enabled_ = false;
  } else if (const auto* server = std::get_if<Server>(&event)) {
    // Passes the acks flag as set for the current connection.
    forward_server_msg(server->msg, now_ns, acks_enabled_);
  } else if (const auto* failed = std::get_if<ConnectFailed>(&event)) {
    // A failed connect only warns; it leaves connected_ as it was.
    warn_offline(failed->error.message());
  }
  // Dropped: the offline buffer's evictions are not the session's business.
}

void PlanePump::warn_offline(const std::string& reason) {
  // Only the first warning of an outage is logged; a Registered event re-arms it.
  if (offline_warned_) return;
  offline_warned_ = true;
  log_warning("control plane unreachable, the session runs offline and keeps retrying: " + reason,
              {{"reason", reason}});
}

void PlanePump::send(fsm::SessionInput input, const std::shared_ptr<AckGroup>& group) const {
  // group may be null when no acknowledgement is wanted.
  p_.inputs.send(Injected{std::move(input), group});  // a gone reducer drops it
}

void PlanePump::forward_server_msg(const controlplane::ServerMsg& msg, std::int64_t now_ns, bool acks_enabled) {
  if (const auto* gate = std::get_if<v0::GateServerMessage>(&msg)) {
    forward_gate(*gate, now_ns, acks_enabled);
  } else if (const auto* progress = std::get_if<v0::ResetProgress>(&msg)) {
    // Reset progress is mirrored on every message, with an unrecognised phase stored as 0.
    p_.mirror->set_reset_progress(ResetProgressStatus{
        .strategy = progress->strategy(),
        .detail = progress->detail(),
        .phase = enum_byte(progress->phase(), v0::ResetPhase_IsValid(progress->phase()))});
    // A result reaches the reducer only with the DONE phase and a result present.
    if (progress->phase() == v0::RESET_PHASE_DONE && progress->has_result()) {
      send(in::ResetResult{.t_ns = now_ns,
                           .ok = progress->result().ok(),
                           .verification = verification_of(progress->result())},
           nullptr);
    }
  } else if (const auto* heartbeat = std::get_if<v0::HeartbeatAck>(&msg)) {
    in::GrantChanges changes{.t_ns = now_ns};
    // Changes with an unrecognised verb or status are skipped, the rest travel as one input, and
    // nothing is sent if none remain.
    for (const v0::GrantStatusChange& change : heartbeat->grant_changes()) {
      const std::optional<types::Verb> verb = types::verb_from_pb(change.verb());
      const std::optional<fsm::GrantStatus> status = grant_status_of(change.to());
      if (!verb || !status) continue;
      changes.directives.push_back({.verb = *verb, .status = *status, .reason = change.reason()});
    }
    if (!changes.directives.empty()) send(std::move(changes), nullptr);
  }
  // Responses to unary calls carry nothing the session acts on.
}

void PlanePump::forward_gate(const v0::GateServerMessage& msg, std::int64_t now_ns, bool acks_enabled) {
  switch (msg.msg_case()) {
    case v0::GateServerMessage::kClaim: {
      const v0::ClaimDirective& d = msg.claim();
      // A claim directive without a claim is ignored.
      if (!d.has_claim()) return;
      const types::ClaimId claim_id(d.claim().claim_id());
      // n is the number of inputs that will share the group.
      const auto group = [&](std::uint32_t n) {
        return ack_group(acks_enabled, directive_id(d.has_directive_id(), d.directive_id()), n);
      };
      switch (d.kind()) {
        case v0::CLAIM_DIRECTIVE_KIND_GRANT: {
          // A grant sends ClaimGranted before Engage, both in one group of two.
          auto g = group(2);
          send(in::ClaimGranted{.t_ns = now_ns, .claim = active_claim(d.claim())}, g);
          send(in::Engage{.t_ns = now_ns, .claim_id = claim_id}, g);
          return;
        }
        case v0::CLAIM_DIRECTIVE_KIND_RELEASE:
          send(in::Release{.t_ns = now_ns, .claim_id = claim_id}, group(1));
          return;
        case v0::CLAIM_DIRECTIVE_KIND_RETAKE:
          // A retake mints a fresh successor episode id from ids_ and takes the actor kind from
          // the claim.
          send(in::Retake{.t_ns = now_ns,
                          .claim_id = claim_id,
                          .successor_episode_id = types::new_episode_id(ids_),
                          .actor_kind = actor_of(d.claim()).kind},
               group(1));
          return;
        default:
          return;
      }
    }
    case v0::GateServerMessage::kInterventionChunk: {
      const Status s = p_.mirror->read();
      // Chunks are taken only while a claim is held. Parts are ignored unless the parts flag was
      // accepted, and the claim generation re-arms the intake's once-per-generation reports.
      if (!s.claim_held) return;
      p_.chunk_intake->intake(msg.intervention_chunk(), p_.space, /*ignore_parts=*/!s.parts_enabled, now_ns,
                              s.claim_generation, *p_.stream_intake, p_.inputs);
      return;
    }
    case v0::GateServerMessage::kEpisode: {
      const v0::EpisodeDirective& d = msg.episode();
      // Only the two kinds that end an episode do; an unknown kind is not
      // read as a terminate.
      if (d.kind() != v0::EPISODE_DIRECTIVE_KIND_TERMINATE && d.kind() != v0::EPISODE_DIRECTIVE_KIND_MARK_DONE) return;
      send(in::Terminate{.t_ns = now_ns, .outcome = outcome_of(d.outcome()), .reason = d.reason()},
           ack_group(acks_enabled, directive_id(d.has_directive_id(), d.directive_id()), 1));
      return;
    }
    case v0::GateServerMessage::kResetWindow: {
      const v0::ResetWindowDirective& d = msg.reset_window();
      if (!d.has_claim()) return;
      const types::ClaimId claim_id(d.claim().claim_id());
      const auto group = [&](std::uint32_t n) {
        return ack_group(acks_enabled, directive_id(d.has_directive_id(), d.directive_id()), n);
      };
      switch (d.kind()) {
        case v0::RESET_WINDOW_DIRECTIVE_KIND_ENGAGE: {
          auto g = group(2);
          // As with a grant, the claim is granted before the reset window engages, both inputs
          // sharing a group of two.
          send(in::ClaimGranted{.t_ns = now_ns, .claim = active_claim(d.claim())}, g);
          send(in::ResetWindowEngage{.t_ns = now_ns, .claim_id = claim_id}, g);
          return;
        }
        case v0::RESET_WINDOW_DIRECTIVE_KIND_COMPLETE:
          // A completion without a result is ignored.
          if (!d.has_result()) return;
          send(in::ResetWindowComplete{.t_ns = now_ns,
                                       .claim_id = claim_id,
                                       .ok = d.result().ok(),
                                       .verification = verification_of(d.result())},
               group(1));
          return;
        case v0::RESET_WINDOW_DIRECTIVE_KIND_CANCEL:
          // A cancel is reported as a failed completion with verification Absent.
          send(in::ResetWindowComplete{
                   .t_ns = now_ns, .claim_id = claim_id, .ok = false, .verification = fsm::Verification::Absent},
               group(1));
          return;
        default:
          return;
      }
    }
    case v0::GateServerMessage::kAgentUpdate: {
      const v0::AgentTaskUpdate& u = msg.agent_update();
      // The update is mirrored before any filtering, whatever its kind.
      p_.mirror->set_agent_task(AgentTaskStatus{
          .episode_id = u.episode_id(),
          .detail = u.detail(),
          .recording_ref = u.recording_ref(),
          .kind = enum_byte(u.kind(), v0::AgentTaskUpdateKind_IsValid(u.kind()))});
      if (u.kind() != v0::AGENT_TASK_UPDATE_KIND_DENIED) return;
      const Status s = p_.mirror->read();
      // A denial for any episode other than the current one is mirrored but not sent.
      if (!s.episode_id || s.episode_id->view() != u.episode_id()) return;
      send(in::AgentDenied{.t_ns = now_ns, .detail = u.detail()},
           ack_group(acks_enabled, directive_id(u.has_directive_id(), u.directive_id()), 1));
      return;
    }
    default:
      // Plane-requested verbs are not executed; grant changes on the gate
      // stream and empty messages carry nothing to do.
      return;
  }
}

// The pump is moved into the thread. A std::system_error from thread creation becomes a fatal
// RuntimeError.
std::expected<std::thread, RuntimeError> spawn_plane_pump(PlanePump pump) {
  try {
    return ingest::spawn_named("ostrel-plane-pump", [pump = std::move(pump)]() mutable { pump.run(); });
  } catch (const std::system_error&) {
    return std::unexpected(RuntimeError::Fatal{"spawn plane pump"});
  }
}

}  // namespace ostrel::runtime
