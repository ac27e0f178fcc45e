/*
 * Merges the answers to one directive into a single DirectiveAck. AckGroup counts down the
 * expected answers under its mutex, keeps the first rejection it sees, and emits the ack only on
 * the answer that brings the count to zero. ack_group hands out a group only when acks are enabled
 * and the directive has an id.
 */
#include "ostrel/runtime/ack.h"

namespace ostrel::runtime {

std::shared_ptr<AckGroup> AckGroup::create(std::string directive_id, std::uint32_t expected) {
  return std::make_shared<AckGroup>(std::move(directive_id), expected);
}

std::optional<v0::DirectiveAck> AckGroup::record(const Answer& answer) {
  types::MutexLock lock(mu_);
  // Answers that arrive after the ack was emitted are ignored, so a group yields at most one ack.
  if (remaining_ == 0) return std::nullopt;
  if (answer.rejection && !first_rejection_) first_rejection_ = answer.rejection;
  // For example, expected 3 with answers ok, rejected "x", ok: the third call returns
  // accepted=false with reason "x".
  if (--remaining_ != 0) return std::nullopt;
  v0::DirectiveAck ack;
  ack.set_directive_id(directive_id_);
  ack.set_accepted(!first_rejection_.has_value());
  if (first_rejection_) ack.set_reason(*first_rejection_);
  return ack;
}

std::shared_ptr<AckGroup> ack_group(bool acks_enabled, const std::optional<std::string>& directive_id,
                                    std::uint32_t expected) {
  if (!acks_enabled || !directive_id) return nullptr;
  return AckGroup::create(*directive_id, expected);
}

}  // namespace ostrel::runtime
