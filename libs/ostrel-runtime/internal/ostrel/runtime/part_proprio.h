// The latest proprioception of each part, from the gate's tick records (the
// default part's joint positions) and the integrator's reports.
//
// The reducer keeps one copy for the control-plane uplink; an episode file's
// thread keeps its own for the observations it records, updated in the same
// order.
//
// Thread safety: plain values; each copy belongs to one thread.
#ifndef OSTREL_RUNTIME_PART_PROPRIO_H_
#define OSTREL_RUNTIME_PART_PROPRIO_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/runtime/proprio.h"
#include "ostrel/v0/descriptors.pb.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {

// The latest proprioception of one part.
struct PartProprio {
  std::optional<double> gripper;
  std::optional<v0::Pose> ee_pose;
  std::vector<double> joint_vel;
  std::vector<double> joint_pos;
  std::optional<std::int64_t> last_sent;  // session time of the last uplink

  bool holds_anything() const {
    return !joint_pos.empty() || !joint_vel.empty() || ee_pose.has_value() || gripper.has_value();
  }
};

using PartsProprio = std::map<std::string, PartProprio, std::less<>>;

// The part `name` ("" is the default part), created empty when first seen.
PartProprio& part_mut(PartsProprio& parts, std::string_view name);
// A tick record's observation: the default part's joint positions.
void apply_tick(PartsProprio& parts, std::span<const double> joint_pos);
// A report: the fields it carries overwrite the part's; absent fields keep
// their values. Applying the same report twice leaves what once does.
void apply_report(PartsProprio& parts, const ProprioReport& report);
// The part as the protocol carries it (empty but for the name when unknown).
v0::ProprioSample proprio_sample(const PartsProprio& parts, std::string_view name);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_PART_PROPRIO_H_
