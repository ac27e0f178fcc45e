#include "ostrel/fsm/lease.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::fsm {
namespace {

const LeaseState kNone{};
const LeaseState kHeld{Lease{"L1", "customer-loop"}};

// What the outcome reports, as a line; plus the register afterwards.
std::string describe(const LeaseOutcome& out, LeaseState* next) {
  if (const auto* a = std::get_if<lease::Acquired>(&out)) {
    *next = a->next;
    return "Acquired " + a->lease.id.str() + "@" + a->lease.holder.str() + (a->fresh ? " fresh" : " existing");
  }
  if (const auto* h = std::get_if<lease::HandedOff>(&out)) {
    *next = h->next;
    return "HandedOff " + h->lease.id.str() + "@" + h->lease.holder.str() + " from " + h->previous.str();
  }
  if (const auto* r = std::get_if<lease::Released>(&out)) {
    *next = r->next;
    return "Released";
  }
  if (const auto* r = std::get_if<lease::RevokedAll>(&out)) {
    *next = r->next;
    return "RevokedAll " + (r->previous ? r->previous->str() : std::string("-"));
  }
  return "Denied " + std::string(std::get<lease::Denied>(out).reason);
}

TEST(LeaseStepTest, Commands) {
  struct Case {
    const char* name;
    LeaseState state;
    LeaseCmd cmd;
    const char* want;
    LeaseState want_next;  // for Denied: the unchanged state
  };
  const std::vector<Case> cases = {
      {"acquire with no lease", kNone, lease::Acquire{"teleop", "L2"}, "Acquired L2@teleop fresh",
       LeaseState{Lease{"L2", "teleop"}}},
      {"the holder re-acquiring gets its lease back", kHeld, lease::Acquire{"customer-loop", "L2"},
       "Acquired L1@customer-loop existing", kHeld},
      {"another client is refused", kHeld, lease::Acquire{"teleop", "L2"}, "Denied held by another client", kHeld},
      {"release with no lease", kNone, lease::Release{"L1"}, "Denied no lease held", kNone},
      {"release with a stale token", kHeld, lease::Release{"L0"}, "Denied stale or wrong lease token", kHeld},
      {"release", kHeld, lease::Release{"L1"}, "Released", kNone},
      {"handoff with no lease", kNone, lease::Handoff{"L1", "teleop", "L2"}, "Denied no lease to hand off", kNone},
      {"handoff from an old token", kHeld, lease::Handoff{"L0", "teleop", "L2"},
       "Denied handoff from a token that is not the current holder", kHeld},
      {"handoff", kHeld, lease::Handoff{"L1", "teleop", "L2"}, "HandedOff L2@teleop from L1",
       LeaseState{Lease{"L2", "teleop"}}},
      {"revoke all with a lease", kHeld, lease::RevokeAll{}, "RevokedAll L1", kNone},
      {"revoke all without one", kNone, lease::RevokeAll{}, "RevokedAll -", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseState next = c.state;
    EXPECT_EQ(describe(lease::step(c.state, c.cmd), &next), c.want);
    EXPECT_EQ(next, c.want_next);
  }
}

}  // namespace
}  // namespace ostrel::fsm
