// The lease register and its one pending operation.
//
// The lease is the single-writer right on the robot. Its moves are two-step:
// the state machine records one PendingLeaseOp and asks the runtime for a
// fresh token; when the token comes back it applies the matching LeaseCmd to
// its register through lease::step and carries on with the lifecycle that
// asked for the move.
//
// Thread safety: plain values; lease::step is a pure function.
#ifndef OSTREL_FSM_LEASE_H_
#define OSTREL_FSM_LEASE_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ostrel/fsm/enums.h"
#include "ostrel/types/shared_str.h"

namespace ostrel::fsm {

struct Lease {
  types::SharedStr id{};  // the token minted for the grant or handoff
  types::SharedStr holder{};  // a client id
  bool operator==(const Lease&) const = default;
};

struct LeaseState {
  std::optional<Lease> lease{};
  bool operator==(const LeaseState&) const = default;
};

namespace lease {

struct Acquire {
  types::SharedStr client{};
  types::SharedStr token{};
};
struct Release {
  types::SharedStr lease_id{};
};
struct Handoff {
  types::SharedStr from{};
  types::SharedStr to{};
  types::SharedStr token{};
};
struct RevokeAll {};

struct Acquired {
  Lease lease{};
  bool fresh{};  // created by this command (false: the holder got its lease back)
  LeaseState next{};
};
struct HandedOff {
  Lease lease{};
  types::SharedStr previous{};
  LeaseState next{};
};
struct Released {
  LeaseState next{};
};
struct RevokedAll {
  std::optional<types::SharedStr> previous{};
  LeaseState next{};
};
// The register is unchanged.
struct Denied {
  std::string_view reason{};  // a static text
};

}  // namespace lease

using LeaseCmd = std::variant<lease::Acquire, lease::Release, lease::Handoff, lease::RevokeAll>;
using LeaseOutcome =
    std::variant<lease::Acquired, lease::HandedOff, lease::Released, lease::RevokedAll, lease::Denied>;

namespace lease {
// Applies one command to a register. Pure.
LeaseOutcome step(const LeaseState& state, const LeaseCmd& cmd);
}  // namespace lease

// How a remote reset window closes, carried by its lease hand-back: kind 0/1
// a pre-reset completed unsuccessfully/successfully (payload: Verification),
// 2 a post-reset completed (payload: ok), 3 the window timed out.
struct WindowCloseCode {
  std::uint8_t kind = 0;
  std::uint8_t payload = 0;

  static constexpr WindowCloseCode pre(bool ok, Verification v) {
    return {static_cast<std::uint8_t>(ok ? 1 : 0), static_cast<std::uint8_t>(v)};
  }
  static constexpr WindowCloseCode post(bool ok) { return {2, static_cast<std::uint8_t>(ok ? 1 : 0)}; }
  static constexpr WindowCloseCode timeout() { return {3, 0}; }

  bool operator==(const WindowCloseCode&) const = default;
};

enum class LeaseOpKind : std::uint8_t { ResetHandback, InitialAcquire, EngageHandoff, ReleaseHandback, ResetEngage };

// The single lease operation awaiting a minted token.
struct PendingLeaseOp {
  std::optional<types::SharedStr> from{};  // the lease to hand off; absent: acquire
  types::SharedStr to{};  // the client that is to hold the lease
  LeaseOpKind kind = LeaseOpKind::InitialAcquire;
  WindowCloseCode code{};  // ResetHandback only

  bool operator==(const PendingLeaseOp&) const = default;
};

const char* name(LeaseOpKind kind);

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_LEASE_H_
