#include "ostrel/fsm/lease.h"

#include <type_traits>

namespace ostrel::fsm {
namespace lease {

LeaseOutcome step(const LeaseState& state, const LeaseCmd& cmd) {
  return std::visit(
      [&state](const auto& c) -> LeaseOutcome {
        using C = std::decay_t<decltype(c)>;
        const std::optional<Lease>& held = state.lease;
        if constexpr (std::is_same_v<C, Acquire>) {
          if (!held) {
            Lease fresh{c.token, c.client};
            return Acquired{fresh, true, LeaseState{fresh}};
          }
          if (held->holder == c.client) return Acquired{*held, false, state};
          return Denied{"held by another client"};
        } else if constexpr (std::is_same_v<C, Release>) {
          if (!held) return Denied{"no lease held"};
          if (held->id != c.lease_id) return Denied{"stale or wrong lease token"};
          return Released{LeaseState{}};
        } else if constexpr (std::is_same_v<C, Handoff>) {
          if (!held) return Denied{"no lease to hand off"};
          if (held->id != c.from) return Denied{"handoff from a token that is not the current holder"};
          Lease next{c.token, c.to};
          return HandedOff{next, held->id, LeaseState{next}};
        } else {
          static_assert(std::is_same_v<C, RevokeAll>);
          std::optional<types::SharedStr> previous;
          if (held) previous = held->id;
          return RevokedAll{previous, LeaseState{}};
        }
      },
      cmd);
}

}  // namespace lease

const char* name(LeaseOpKind kind) {
  static constexpr const char* kNames[] = {"ResetHandback", "InitialAcquire", "EngageHandoff", "ReleaseHandback",
                                           "ResetEngage"};
  return kNames[static_cast<std::uint8_t>(kind)];
}

}  // namespace ostrel::fsm
