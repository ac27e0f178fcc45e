#include "ostrel/types/space.h"

#include <type_traits>
#include <unordered_set>
#include <utility>

namespace ostrel::types {
namespace {

// kind() relies on SpaceSpec listing its arms in SpaceKind order.
template <SpaceKind K, typename Arm>
constexpr bool arm_at = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), SpaceSpec>, Arm>;
static_assert(arm_at<SpaceKind::JointPosition, JointPosition> &&
              arm_at<SpaceKind::JointVelocity, JointVelocity> &&
              arm_at<SpaceKind::EePoseDelta, EePoseDelta> && arm_at<SpaceKind::EePoseAbs, EePoseAbs> &&
              arm_at<SpaceKind::BaseTwist, BaseTwist> && arm_at<SpaceKind::Composite, Composite> &&
              arm_at<SpaceKind::Opaque, Opaque> && std::variant_size_v<SpaceSpec> == 7);

template <typename T>
std::optional<T> opt(bool present, T value) {
  return present ? std::optional<T>(value) : std::nullopt;
}

std::vector<JointDescriptor> joints_from_pb(
    const google::protobuf::RepeatedPtrField<v0::JointDescriptor>& pb) {
  std::vector<JointDescriptor> joints;
  joints.reserve(static_cast<std::size_t>(pb.size()));
  for (const auto& j : pb) joints.push_back(JointDescriptor::from_pb(j));
  return joints;
}

std::expected<RotationEncoding, TypesError> rotation_from_pb(int value) {
  if (value == 0) return std::unexpected(TypesError::unspecified("rotation_encoding"));
  if (value < 1 || value > 6) {
    return std::unexpected(TypesError::invalid_enum(value, "rotation_encoding"));
  }
  return static_cast<RotationEncoding>(value - 1);
}

std::expected<DeltaFrame, TypesError> delta_frame_from_pb(int value) {
  if (value == 0) return std::unexpected(TypesError::unspecified("delta_frame"));
  if (value != 1 && value != 2) return std::unexpected(TypesError::invalid_enum(value, "delta_frame"));
  return value == 1 ? DeltaFrame::Base : DeltaFrame::Body;
}

std::expected<SpaceSpec, TypesError> ee_delta_from_pb(const v0::EEPoseDelta& pb) {
  if (pb.frame_id().empty()) return std::unexpected(TypesError::empty_frame_id());
  const auto rotation = rotation_from_pb(pb.rotation_encoding());
  if (!rotation) return std::unexpected(rotation.error());
  const auto frame = delta_frame_from_pb(pb.delta_frame());
  if (!frame) return std::unexpected(frame.error());
  return EePoseDelta{SharedStr(pb.frame_id()), *rotation, *frame,
                     opt(pb.has_max_linear_step_m(), pb.max_linear_step_m()),
                     opt(pb.has_max_angular_step_rad(), pb.max_angular_step_rad())};
}

std::expected<SpaceSpec, TypesError> ee_absolute_from_pb(const v0::EEPoseAbs& pb) {
  if (pb.frame_id().empty()) return std::unexpected(TypesError::empty_frame_id());
  const auto rotation = rotation_from_pb(pb.rotation_encoding());
  if (!rotation) return std::unexpected(rotation.error());
  return EePoseAbs{SharedStr(pb.frame_id()), *rotation};
}

std::expected<SpaceSpec, TypesError> base_twist_from_pb(const v0::BaseTwist& pb) {
  if (pb.frame_id().empty()) return std::unexpected(TypesError::empty_frame_id());
  return BaseTwist{SharedStr(pb.frame_id()), opt(pb.has_max_linear_mps(), pb.max_linear_mps()),
                   opt(pb.has_max_angular_radps(), pb.max_angular_radps())};
}

std::expected<SpaceSpec, TypesError> composite_from_pb(const v0::Composite& pb, unsigned depth) {
  if (depth != 0) return std::unexpected(TypesError::nested_composite("<nested>"));
  Composite composite;
  composite.parts.reserve(static_cast<std::size_t>(pb.parts_size()));
  // Hashing keeps duplicate detection linear however many parts are declared.
  std::unordered_set<std::string_view> seen;
  for (const auto& part : pb.parts()) {
    if (part.name().empty()) return std::unexpected(TypesError::missing_field("Composite.Part.name"));
    if (!seen.insert(part.name()).second) {
      return std::unexpected(TypesError::duplicate_part(part.name()));
    }
    if (!part.has_space()) return std::unexpected(TypesError::missing_field("Composite.Part.space"));
    // Named before conversion: converting it would only say "<nested>".
    if (part.space().space_case() == v0::ActionSpace::kComposite) {
      return std::unexpected(TypesError::nested_composite(part.name()));
    }
    auto space = ActionSpace::from_pb_at_depth(part.space(), depth + 1);
    if (!space) return std::unexpected(std::move(space.error()));
    composite.parts.push_back(CompositePart{SharedStr(part.name()), std::move(*space)});
  }
  if (composite.parts.empty()) return std::unexpected(TypesError::missing_field("Composite.parts"));
  return composite;
}

std::expected<SpaceSpec, TypesError> spec_from_pb(const v0::ActionSpace& pb, unsigned depth) {
  switch (pb.space_case()) {
    case v0::ActionSpace::kJointPosition:
      return JointPosition{joints_from_pb(pb.joint_position().joints())};
    case v0::ActionSpace::kJointVelocity:
      return JointVelocity{joints_from_pb(pb.joint_velocity().joints())};
    case v0::ActionSpace::kEeDelta: return ee_delta_from_pb(pb.ee_delta());
    case v0::ActionSpace::kEeAbsolute: return ee_absolute_from_pb(pb.ee_absolute());
    case v0::ActionSpace::kBaseTwist: return base_twist_from_pb(pb.base_twist());
    case v0::ActionSpace::kComposite: return composite_from_pb(pb.composite(), depth);
    case v0::ActionSpace::kOpaque:
      return Opaque{SharedStr(pb.opaque().format_hint()),
                    opt(pb.opaque().has_dim(), pb.opaque().dim())};
    case v0::ActionSpace::SPACE_NOT_SET: break;
  }
  return std::unexpected(TypesError::missing_field("ActionSpace.space"));
}

std::expected<GripperKind, TypesError> gripper_from_pb(const v0::GripperSpec& pb) {
  switch (pb.kind_case()) {
    case v0::GripperSpec::kParallel:
      return ParallelGripper{pb.parallel().open_value(), pb.parallel().closed_value(),
                             pb.parallel().action_dim()};
    case v0::GripperSpec::kSuction: return SuctionGripper{};
    case v0::GripperSpec::kDexterous: return DexterousGripper{joints_from_pb(pb.dexterous().joints())};
    case v0::GripperSpec::KIND_NOT_SET: break;
  }
  return std::unexpected(TypesError::missing_field("GripperSpec.kind"));
}

struct Width {
  std::optional<std::size_t> operator()(const JointPosition& s) const { return s.joints.size(); }
  std::optional<std::size_t> operator()(const JointVelocity& s) const { return s.joints.size(); }
  std::optional<std::size_t> operator()(const EePoseDelta&) const { return 6; }
  std::optional<std::size_t> operator()(const EePoseAbs&) const { return 7; }
  std::optional<std::size_t> operator()(const BaseTwist&) const { return 6; }
  std::optional<std::size_t> operator()(const Composite& s) const {
    std::size_t total = 0;
    for (const CompositePart& part : s.parts) {
      const auto width = part.space.dims();
      if (!width) return std::nullopt;
      total += *width;
    }
    return total;
  }
  std::optional<std::size_t> operator()(const Opaque& s) const {
    return s.dim ? std::optional<std::size_t>(*s.dim) : std::nullopt;
  }
};

}  // namespace

JointDescriptor JointDescriptor::from_pb(const v0::JointDescriptor& pb) {
  return JointDescriptor{SharedStr(pb.name()),
                         opt(pb.has_min_position(), pb.min_position()),
                         opt(pb.has_max_position(), pb.max_position()),
                         opt(pb.has_max_velocity(), pb.max_velocity()),
                         opt(pb.has_max_effort(), pb.max_effort())};
}

const CompositePart* Composite::find(std::string_view name) const {
  for (const CompositePart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

bool Composite::operator==(const Composite& other) const { return parts == other.parts; }

std::expected<ActionSpace, TypesError> ActionSpace::from_pb(const v0::ActionSpace& pb) {
  return from_pb_at_depth(pb, 0);
}

std::expected<ActionSpace, TypesError> ActionSpace::from_pb_at_depth(const v0::ActionSpace& pb,
                                                                     unsigned depth) {
  auto spec = spec_from_pb(pb, depth);
  if (!spec) return std::unexpected(std::move(spec.error()));
  ActionSpace space;
  space.spec = std::move(*spec);

  // NaN fails `> 0` too.
  if (depth == 0 && !(pb.rate_hz() > 0)) {
    return std::unexpected(TypesError::invalid_value("rate_hz", "must be > 0 at the top level"));
  }
  space.rate_hz = pb.rate_hz();

  if (pb.has_chunking()) {
    const v0::ChunkingSemantics& c = pb.chunking();
    const int replan = c.replan();
    if (replan < 0 || replan > 3) return std::unexpected(TypesError::invalid_enum(replan, "replan"));
    const int interpolation = c.interpolation();
    if (interpolation < 0 || interpolation > 3) {
      return std::unexpected(TypesError::invalid_enum(interpolation, "interpolation"));
    }
    space.horizon_steps = c.horizon_steps() == 0 ? 1 : c.horizon_steps();
    // UNSPECIFIED reads as the first real value for these two.
    space.replan = static_cast<ReplanPolicy>(replan == 0 ? 0 : replan - 1);
    space.interpolation = static_cast<Interpolation>(interpolation == 0 ? 0 : interpolation - 1);
  }

  if (pb.has_gripper()) {
    auto gripper = gripper_from_pb(pb.gripper());
    if (!gripper) return std::unexpected(std::move(gripper.error()));
    space.gripper = std::move(*gripper);
  }
  return space;
}

std::optional<std::size_t> ActionSpace::dims() const { return std::visit(Width{}, spec); }

bool ActionSpace::contains_delta() const {
  if (std::holds_alternative<EePoseDelta>(spec)) return true;
  if (const Composite* c = composite()) {
    for (const CompositePart& part : c->parts) {
      if (part.space.contains_delta()) return true;
    }
  }
  return false;
}

SpaceKind ActionSpace::kind() const {
  // SpaceSpec's arms are in SpaceKind order.
  return static_cast<SpaceKind>(spec.index());
}

std::expected<RobotDescription, TypesError> RobotDescription::from_pb(
    const v0::RobotDescription& pb) {
  if (!pb.has_action_space()) {
    return std::unexpected(TypesError::missing_field("RobotDescription.action_space"));
  }
  RobotDescription robot;
  robot.name = pb.name();
  robot.robot_id = SharedStr(pb.robot_id());
  robot.cell_id = SharedStr(pb.cell_id());
  auto space = ActionSpace::from_pb(pb.action_space());
  if (!space) return std::unexpected(std::move(space.error()));
  robot.action_space = std::move(*space);
  robot.grants.reserve(static_cast<std::size_t>(pb.grants_size()));
  for (const auto& g : pb.grants()) {
    auto grant = Grant::from_pb(g);
    if (!grant) return std::unexpected(std::move(grant.error()));
    robot.grants.push_back(std::move(*grant));
  }
  return robot;
}

}  // namespace ostrel::types
