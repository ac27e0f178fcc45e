// A proprioception report, as the integrator hands it to
// Session::report_proprio.
#ifndef OSTREL_RUNTIME_PROPRIO_H_
#define OSTREL_RUNTIME_PROPRIO_H_

#include <optional>
#include <string>
#include <vector>

#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::runtime {

// One proprioception report (Session::report_proprio). Absent fields keep the
// part's previous values.
struct ProprioReport {
  std::string part;  // "" is the sole/default part
  std::optional<std::vector<double>> joint_pos;
  std::optional<std::vector<double>> joint_vel;
  std::optional<v0::Pose> ee_pose;
  std::optional<double> gripper;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_PROPRIO_H_
