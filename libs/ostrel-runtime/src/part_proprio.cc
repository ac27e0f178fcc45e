/*
 * Keeps per-part proprioception in a map keyed by part name. Partial reports are merged into it
 * and read back as protobuf samples, and a tick replaces the joint positions of one fixed part.
 */
#include "ostrel/runtime/part_proprio.h"

namespace ostrel::runtime {

// Returns the existing entry, or inserts a default one under that name.
PartProprio& part_mut(PartsProprio& parts, std::string_view name) {
  auto it = parts.find(name);
  if (it == parts.end()) it = parts.emplace(std::string(name), PartProprio{}).first;
  return it->second;
}

void apply_tick(PartsProprio& parts, std::span<const double> joint_pos) {
  part_mut(parts, "").joint_pos.assign(joint_pos.begin(), joint_pos.end());
}

// Only fields present in the report overwrite. A report carrying only a gripper leaves the joints
// and the pose as they were.
void apply_report(PartsProprio& parts, const ProprioReport& report) {
  PartProprio& part = part_mut(parts, report.part);
  // Assigned rather than moved: the vectors keep their capacity.
  if (report.joint_vel) part.joint_vel.assign(report.joint_vel->begin(), report.joint_vel->end());
  if (report.ee_pose) part.ee_pose = *report.ee_pose;
  if (report.gripper) part.gripper = *report.gripper;
  if (report.joint_pos) part.joint_pos.assign(report.joint_pos->begin(), report.joint_pos->end());
}

v0::ProprioSample proprio_sample(const PartsProprio& parts, std::string_view name) {
  v0::ProprioSample sample;
  sample.set_part(std::string(name));
  const auto it = parts.find(name);
  // An unknown part yields a sample carrying only its name.
  if (it == parts.end()) return sample;
  const PartProprio& part = it->second;
  sample.mutable_joint_pos()->Add(part.joint_pos.begin(), part.joint_pos.end());
  sample.mutable_joint_vel()->Add(part.joint_vel.begin(), part.joint_vel.end());
  // An absent pose or gripper is left unset in the sample rather than written as a default.
  if (part.ee_pose) *sample.mutable_ee_pose() = *part.ee_pose;
  if (part.gripper) sample.set_gripper(*part.gripper);
  return sample;
}

}  // namespace ostrel::runtime
