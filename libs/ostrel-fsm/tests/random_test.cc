// Long random input sequences with fixed seeds; after every accepted step
// the invariants of the state machine are checked against the state and the
// event stream (fsm_world.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fsm_world.h"

namespace ostrel::fsm {
namespace {

TEST(RandomSequenceTest, InvariantsHoldAfterEveryAcceptedStep) {
  testing::Coverage coverage;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::World world(std::mt19937_64(seed), testing::config_for(seed),
                         [](const std::string& what) { ADD_FAILURE() << what; });
    for (int i = 0; i < 10'000 && world.failures() <= 20; ++i) world.advance(coverage);
  }
  const auto& accepted = coverage.accepted;
  const auto& reached = coverage.reached;
  // The sequences must actually exercise the machine.
  for (int k = 0; k < testing::kInputKinds; ++k) EXPECT_GT(accepted[k], 0) << "input #" << k << " never accepted";
  if (getenv("FSM_RANDOM_STATS")) {
    for (int k = 0; k < testing::kInputKinds; ++k) printf("input %d accepted %d\n", k, accepted[k]);
    for (const std::string& r : reached) printf("reached %s\n", r.c_str());
  }
  for (const char* want : {"RESETTING+window-engaged gate RESET", "INTERVENTION/SETTLE gate INTERVENTION",
                           "INTERVENTION/SETTLE gate BYPASS", "INTERVENTION/RELEASE gate INTERVENTION",
                           "POST_RESET+window-engaged gate RESET", "POST_RESET gate PASSTHROUGH"}) {
    EXPECT_TRUE(reached.count(want)) << "never reached " << want;
  }
}

}  // namespace
}  // namespace ostrel::fsm
