// Injected, the element of the reducer's input channel, and AckGroup, which
// folds the state machine's answers to the inputs of one control-plane
// directive into that directive's single DirectiveAck.
//
// A directive may expand into several inputs (a claim GRANT becomes
// ClaimGranted then Engage). Its producer creates one group expecting that
// many answers and attaches it to each input; the reducer records exactly one
// answer per such input once the input is fully handled, and sends the ack
// the last answer returns. The ack is accepted only when every input was; its
// reason is the first rejection's text.
//
// Ownership: a group is shared by the inputs that carry it (hence
// shared_ptr) and freed with the last of them.
// Thread safety: AckGroup::record may be called from any thread; each group
// has its own mutex, held only inside record().
#ifndef OSTREL_RUNTIME_ACK_H_
#define OSTREL_RUNTIME_ACK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/fsm/machine.h"
#include "ostrel/types/mutex.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {

class AckGroup {
 public:
  // One answer of the state machine: accepted, or rejected with its text.
  struct Answer {
    std::optional<std::string> rejection;  // none: accepted

    static Answer accepted() { return {}; }
    static Answer rejected(std::string_view text) { return {std::string(text)}; }
  };

  // A group for `directive_id` that completes after `expected` answers.
  static std::shared_ptr<AckGroup> create(std::string directive_id, std::uint32_t expected);

  AckGroup(std::string directive_id, std::uint32_t expected)
      : directive_id_(std::move(directive_id)), remaining_(expected) {}
  AckGroup(const AckGroup&) = delete;
  AckGroup& operator=(const AckGroup&) = delete;

  // Records one answer. Returns the ack when this answer completes the group;
  // nothing before that, and nothing for answers after completion.
  std::optional<v0::DirectiveAck> record(const Answer& answer);

  const std::string& directive_id() const { return directive_id_; }

 private:
  const std::string directive_id_;
  types::Mutex mu_;
  std::optional<std::string> first_rejection_ GUARDED_BY(mu_);
  std::uint32_t remaining_ GUARDED_BY(mu_);
};

// A group only when the connection accepted "ostrel.v0.plane.acks" and the
// directive carries an id; otherwise none and the directive stays
// fire-and-forget.
std::shared_ptr<AckGroup> ack_group(bool acks_enabled, const std::optional<std::string>& directive_id,
                                    std::uint32_t expected);

// One input for the reducer, with the group of the directive it came from
// (null when there is nothing to acknowledge).
struct Injected {
  fsm::SessionInput input;
  std::shared_ptr<AckGroup> ack;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_ACK_H_
