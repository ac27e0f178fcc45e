// ResetSpec: one reset declaration of a session or an episode.
//
// A reset is either a local hook (the integrator's callable, run by the
// session handle or the reset pump) or a remote window that the control
// plane drives (a prompt, a time-out and the kind of actor expected to
// perform it). "No reset" is an absent ResetSpec.
//
// Ownership: the hook is shared between the declaration and the threads that
// call it (the Python adapter keeps its callable alive that way).
// Thread safety: ResetSpec is a plain value; ResetHook::run may be called from
// any thread, one call at a time per hook.
#ifndef OSTREL_RUNTIME_RESET_H_
#define OSTREL_RUNTIME_RESET_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/fsm/enums.h"

namespace ostrel::runtime {

// What a local reset hook reports.
struct ResetHookResult {
  bool ok = false;
  std::optional<bool> verified;  // none: the hook did not verify

  fsm::Verification verification() const {
    if (!verified) return fsm::Verification::Absent;
    return *verified ? fsm::Verification::Passed : fsm::Verification::Failed;
  }
};

// The integrator's local reset hook. May block.
class ResetHook {
 public:
  virtual ~ResetHook() = default;
  // `task`: the task text of the episode being reset.
  virtual ResetHookResult run(std::string_view task) = 0;
};

struct LocalReset {
  std::shared_ptr<ResetHook> hook;  // never null
};

struct RemoteReset {
  std::string prompt;
  std::int64_t timeout_ns = 0;
  fsm::ActorKind expected_actor = fsm::ActorKind::Teleoperator;
};

using ResetSpec = std::variant<LocalReset, RemoteReset>;

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_RESET_H_
