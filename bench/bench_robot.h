// The arm the session benchmarks drive: seven joints at 1 kHz, one-step
// chunks replanned at once.
#ifndef OSTREL_BENCH_BENCH_ROBOT_H_
#define OSTREL_BENCH_BENCH_ROBOT_H_

#include <string>

#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::bench {

inline constexpr int kJoints = 7;

inline v0::RobotDescription seven_joint_robot() {
  v0::RobotDescription robot;
  robot.set_name("bench-arm");
  v0::ActionSpace* space = robot.mutable_action_space();
  for (int j = 0; j < kJoints; ++j) {
    std::string name = "j";  // not "j" + ...: GCC 12's -Wrestrict misfires on that at -O3
    name += std::to_string(j);
    space->mutable_joint_position()->add_joints()->set_name(name);
  }
  space->set_rate_hz(1000);
  space->mutable_chunking()->set_horizon_steps(1);
  space->mutable_chunking()->set_replan(v0::REPLAN_POLICY_IMMEDIATE);
  space->mutable_chunking()->set_interpolation(v0::INTERPOLATION_LINEAR);
  return robot;
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCH_ROBOT_H_
