#include "ostrel/runtime/session_testing.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "session_core.h"

namespace ostrel::runtime {

namespace {

fsm::ActiveClaim granted_claim(types::ClaimId claim, types::SharedStr source_name, types::ActorKind kind) {
  return fsm::ActiveClaim{.source_name = std::move(source_name),
                          .claim_id = std::move(claim),
                          .actor = std::make_shared<const types::ActorRef>(types::ActorRef{{}, {}, kind}),
                          .self_initiated = false};
}

}  // namespace

void SessionTesting::inject(const Session& session, fsm::SessionInput input) {
  session.core_->send(std::move(input));
}

void SessionTesting::grant_and_engage(const Session& session, types::ClaimId claim, types::SharedStr source_name,
                                      types::ActorKind kind) {
  const detail::SessionCore& c = *session.core_;
  const std::int64_t t = c.now();
  c.send(fsm::input::ClaimGranted{.t_ns = t, .claim = granted_claim(claim, std::move(source_name), kind)});
  c.send(fsm::input::Engage{.t_ns = t, .claim_id = std::move(claim)});
}

void SessionTesting::release_claim(const Session& session, types::ClaimId claim) {
  const detail::SessionCore& c = *session.core_;
  c.send(fsm::input::Release{.t_ns = c.now(), .claim_id = std::move(claim)});
}

void SessionTesting::reset_window_engage(const Session& session, types::ClaimId claim, types::SharedStr source_name,
                                         types::ActorKind kind) {
  const detail::SessionCore& c = *session.core_;
  const std::int64_t t = c.now();
  c.send(fsm::input::ClaimGranted{.t_ns = t, .claim = granted_claim(claim, std::move(source_name), kind)});
  c.send(fsm::input::ResetWindowEngage{.t_ns = t, .claim_id = std::move(claim)});
}

void SessionTesting::reset_window_complete(const Session& session, types::ClaimId claim, bool ok,
                                           fsm::Verification verification) {
  const detail::SessionCore& c = *session.core_;
  c.send(fsm::input::ResetWindowComplete{
      .t_ns = c.now(), .claim_id = std::move(claim), .ok = ok, .verification = verification});
}

void SessionTesting::push_intervention_chunk(const Session& session, const v0::ActionChunk& chunk) {
  detail::SessionCore& c = *session.core_;
  const Status s = c.mirror->read();
  if (!s.claim_held) return;
  c.chunk_intake->intake(chunk, c.space, /*ignore_parts=*/c.part_names.empty(), c.now(), s.claim_generation,
                         *c.stream_intake, c.inputs);
}

std::optional<media::LoopbackFarEnd> SessionTesting::loopback(const Session& session) {
  return session.core_->loopback;
}

}  // namespace ostrel::runtime
