#include "ostrel/types/action.h"

#include <algorithm>
#include <utility>

namespace ostrel::types {

// ---- flattening ------------------------------------------------------------

namespace {

TypesError arm_mismatch() {
  return TypesError::invalid_value("Action.target",
                                   "target arm does not match the declared action space");
}

std::expected<void, TypesError> flatten_joints(const v0::JointVector& target,
                                               const std::vector<JointDescriptor>& joints,
                                               StepValues& buffer) {
  if (static_cast<std::size_t>(target.values_size()) != joints.size()) {
    return std::unexpected(TypesError::dimension_mismatch(joints.size(),
                                                          static_cast<std::size_t>(target.values_size())));
  }
  buffer.append(std::span<const double>(target.values().data(), joints.size()));
  return {};
}

std::expected<void, TypesError> flatten_pose(const v0::Pose& pose, const EePoseAbs& space,
                                             StepValues& buffer) {
  if (pose.frame_id() != space.frame_id.view()) {
    return std::unexpected(
        TypesError::invalid_value("Pose.frame_id", "does not match the declared EE frame"));
  }
  if (!pose.has_position()) return std::unexpected(TypesError::missing_field("Pose.position"));
  if (!pose.has_rotation()) return std::unexpected(TypesError::missing_field("Pose.rotation"));
  const v0::Vec3& p = pose.position();
  const v0::Quat& q = pose.rotation();
  buffer.append({p.x(), p.y(), p.z(), q.w(), q.x(), q.y(), q.z()});
  return {};
}

std::expected<void, TypesError> flatten_twist(const v0::Twist& twist, StepValues& buffer) {
  if (!twist.has_linear()) return std::unexpected(TypesError::missing_field("Twist.linear"));
  if (!twist.has_angular()) return std::unexpected(TypesError::missing_field("Twist.angular"));
  const v0::Vec3& l = twist.linear();
  const v0::Vec3& a = twist.angular();
  buffer.append({l.x(), l.y(), l.z(), a.x(), a.y(), a.z()});
  return {};
}

std::expected<void, TypesError> flatten_composite(const v0::CompositeAction& target,
                                                  const Composite& space, StepValues& buffer) {
  if (target.parts().empty() && !space.parts.empty()) {
    return std::unexpected(TypesError::missing_part(space.parts.front().name.view()));
  }
  for (const auto& named : target.parts()) {
    if (space.find(named.name()) == nullptr) {
      return std::unexpected(TypesError::unknown_part(named.name()));
    }
  }
  // Declaration order, whatever order the action lists its parts in; the
  // first of duplicate names wins.
  for (const CompositePart& part : space.parts) {
    const auto found = std::ranges::find_if(
        target.parts(), [&](const auto& named) { return part.name == named.name(); });
    if (found == target.parts().end()) {
      return std::unexpected(TypesError::missing_part(part.name.view()));
    }
    if (!found->has_action()) return std::unexpected(TypesError::missing_field("PartAction.action"));
    if (auto ok = flatten_target(found->action(), part.space, buffer); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<const CompositePart*, TypesError> declared_part(const ActionSpace& space,
                                                              std::string_view name) {
  if (const Composite* c = space.composite()) {
    if (const CompositePart* part = c->find(name)) return part;
  }
  return std::unexpected(TypesError::unknown_part(name));
}

std::expected<void, TypesError> flatten_target(const v0::Action& action, const ActionSpace& space,
                                               StepValues& buffer) {
  using A = v0::Action;
  const A::TargetCase target = action.target_case();
  if (target == A::TARGET_NOT_SET) return std::unexpected(TypesError::missing_field("Action.target"));

  if (const auto* s = std::get_if<JointPosition>(&space.spec); s && target == A::kJointPosition) {
    return flatten_joints(action.joint_position(), s->joints, buffer);
  }
  if (const auto* s = std::get_if<JointVelocity>(&space.spec); s && target == A::kJointVelocity) {
    return flatten_joints(action.joint_velocity(), s->joints, buffer);
  }
  if (const auto* s = std::get_if<EePoseAbs>(&space.spec); s && target == A::kEeAbsolute) {
    return flatten_pose(action.ee_absolute(), *s, buffer);
  }
  if (std::holds_alternative<EePoseDelta>(space.spec) && target == A::kEeDelta) {
    return flatten_twist(action.ee_delta(), buffer);
  }
  if (std::holds_alternative<BaseTwist>(space.spec) && target == A::kBaseTwist) {
    return flatten_twist(action.base_twist(), buffer);
  }
  if (const Composite* s = space.composite(); s && target == A::kComposite) {
    return flatten_composite(action.composite(), *s, buffer);
  }
  if (target == A::kOpaque) return std::unexpected(TypesError::opaque_not_executable());
  if (target == A::kNoop) return std::unexpected(TypesError::noop_not_executable());
  return std::unexpected(arm_mismatch());
}

std::expected<Step, TypesError> flatten_action(const v0::Action& action, const ActionSpace& space,
                                               bool ignore_parts) {
  const ActionSpace* addressed = &space;
  std::optional<SharedStr> part;
  if (!ignore_parts && !action.part().empty()) {
    const auto found = declared_part(space, action.part());
    if (!found) return std::unexpected(found.error());
    addressed = &(*found)->space;
    part = (*found)->name;  // the declared name: a clone, no copy of text
  }
  const auto width = addressed->dims();
  if (!width) return std::unexpected(TypesError::opaque_not_executable());

  Step step;
  step.t_offset_ns = action.t_offset_ns();
  step.part = std::move(part);
  if (action.has_gripper()) step.gripper = action.gripper().position();

  if (action.target_case() == v0::Action::kNoop) {
    if (!step.gripper) return std::unexpected(TypesError::noop_not_executable());
    return step;
  }
  if (step.part && action.target_case() == v0::Action::kComposite) {
    return std::unexpected(TypesError::invalid_value(
        "Action.target", "a part-scoped action may not carry a CompositeAction (nesting is depth 1)"));
  }
  if (auto ok = flatten_target(action, *addressed, step.values); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (step.values.size() != *width) {
    return std::unexpected(TypesError::dimension_mismatch(*width, step.values.size()));
  }
  return step;
}

std::expected<ActionChunk, TypesError> ActionChunk::from_pb(const v0::ActionChunk& chunk,
                                                            const ActionSpace& space,
                                                            bool ignore_parts) {
  const auto width = space.dims();
  if (!width) return std::unexpected(TypesError::opaque_not_executable());
  ActionChunk out;
  if (chunk.has_provenance()) {
    auto tag = ProvenanceTag::from_pb(chunk.provenance());
    if (!tag) return std::unexpected(std::move(tag.error()));
    out.provenance = std::move(*tag);
  }
  out.steps.reserve(static_cast<std::size_t>(chunk.actions_size()));
  for (int i = 0; i < chunk.actions_size(); ++i) {
    auto step = flatten_action(chunk.actions(i), space, ignore_parts);
    if (step) {
      out.steps.push_back(std::move(*step));
    } else if (step.error().is<TypesError::NoopNotExecutable>()) {
      out.noop_indices.push_back(static_cast<std::size_t>(i));
    } else {
      return std::unexpected(std::move(step.error()));
    }
  }
  out.source_id = SharedStr(chunk.source_id());
  out.width = *width;
  out.horizon_ns = chunk.horizon_ns();
  out.t_emitted_ns = chunk.t_emitted_ns();
  out.t_obs_ns = chunk.t_obs_ns();
  out.seq = chunk.seq();
  return out;
}

// ---- unflattening ----------------------------------------------------------

namespace {

// Takes n values off the front of the cursor, or reports how many were left.
std::expected<std::span<const double>, TypesError> take(std::span<const double>& cursor,
                                                        std::size_t n) {
  if (cursor.size() < n) return std::unexpected(TypesError::dimension_mismatch(n, cursor.size()));
  const auto head = cursor.first(n);
  cursor = cursor.subspan(n);
  return head;
}

void fill_twist(v0::Twist& twist, std::span<const double> v) {
  twist.mutable_linear()->set_x(v[0]);
  twist.mutable_linear()->set_y(v[1]);
  twist.mutable_linear()->set_z(v[2]);
  twist.mutable_angular()->set_x(v[3]);
  twist.mutable_angular()->set_y(v[4]);
  twist.mutable_angular()->set_z(v[5]);
}

std::expected<void, TypesError> unflatten_into(std::span<const double>& cursor,
                                               const ActionSpace& space, v0::Action& out);

struct Unflattener {
  std::span<const double>& cursor;
  v0::Action& out;

  std::expected<void, TypesError> joints(std::size_t n, v0::JointVector& target) {
    const auto v = take(cursor, n);
    if (!v) return std::unexpected(v.error());
    target.mutable_values()->Add(v->begin(), v->end());
    return {};
  }
  std::expected<void, TypesError> operator()(const JointPosition& s) {
    return joints(s.joints.size(), *out.mutable_joint_position());
  }
  std::expected<void, TypesError> operator()(const JointVelocity& s) {
    return joints(s.joints.size(), *out.mutable_joint_velocity());
  }
  std::expected<void, TypesError> operator()(const EePoseDelta&) {
    const auto v = take(cursor, 6);
    if (!v) return std::unexpected(v.error());
    fill_twist(*out.mutable_ee_delta(), *v);
    return {};
  }
  std::expected<void, TypesError> operator()(const BaseTwist&) {
    const auto v = take(cursor, 6);
    if (!v) return std::unexpected(v.error());
    fill_twist(*out.mutable_base_twist(), *v);
    return {};
  }
  std::expected<void, TypesError> operator()(const EePoseAbs& s) {
    const auto v = take(cursor, 7);
    if (!v) return std::unexpected(v.error());
    v0::Pose& pose = *out.mutable_ee_absolute();
    pose.mutable_position()->set_x((*v)[0]);
    pose.mutable_position()->set_y((*v)[1]);
    pose.mutable_position()->set_z((*v)[2]);
    pose.mutable_rotation()->set_w((*v)[3]);
    pose.mutable_rotation()->set_x((*v)[4]);
    pose.mutable_rotation()->set_y((*v)[5]);
    pose.mutable_rotation()->set_z((*v)[6]);
    pose.set_frame_id(s.frame_id.str());
    return {};
  }
  std::expected<void, TypesError> operator()(const Composite& s) {
    v0::CompositeAction& composite = *out.mutable_composite();
    for (const CompositePart& part : s.parts) {
      auto* named = composite.add_parts();
      named->set_name(part.name.str());
      if (auto ok = unflatten_into(cursor, part.space, *named->mutable_action()); !ok) return ok;
    }
    return {};
  }
  std::expected<void, TypesError> operator()(const Opaque&) {
    return std::unexpected(TypesError::opaque_not_executable());
  }
};

std::expected<void, TypesError> unflatten_into(std::span<const double>& cursor,
                                               const ActionSpace& space, v0::Action& out) {
  return std::visit(Unflattener{cursor, out}, space.spec);
}

}  // namespace

std::expected<v0::Action, TypesError> unflatten_target(std::span<const double>& cursor,
                                                       const ActionSpace& space) {
  v0::Action action;
  if (auto ok = unflatten_into(cursor, space, action); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return action;
}

std::expected<v0::Action, TypesError> unflatten_action(std::span<const double> values,
                                                       std::optional<double> gripper,
                                                       std::string_view part,
                                                       const ActionSpace& space) {
  const ActionSpace* addressed = &space;
  if (!part.empty()) {
    const auto found = declared_part(space, part);
    if (!found) return std::unexpected(found.error());
    addressed = &(*found)->space;
  }
  const auto width = addressed->dims();
  if (!width) return std::unexpected(TypesError::opaque_not_executable());

  v0::Action action;
  if (values.empty() && gripper) {
    action.mutable_noop();  // reason UNSPECIFIED
  } else {
    if (values.size() != *width) {
      return std::unexpected(TypesError::dimension_mismatch(*width, values.size()));
    }
    if (auto ok = unflatten_into(values, *addressed, action); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (gripper) action.mutable_gripper()->set_position(*gripper);
  action.set_part(std::string(part));
  return action;
}

// ---- PartsLayout -----------------------------------------------------------

std::shared_ptr<const PartsLayout> PartsLayout::of(const ActionSpace& space) {
  const Composite* composite = space.composite();
  if (composite == nullptr) return nullptr;
  std::vector<Part> parts;
  parts.reserve(composite->parts.size());
  std::size_t total = 0;
  for (const CompositePart& part : composite->parts) {
    const auto width = part.space.dims();
    if (!width) return nullptr;
    parts.push_back(Part{part.name, *width});
    total += *width;
  }
  return std::shared_ptr<const PartsLayout>(new PartsLayout(std::move(parts), total));
}

std::expected<std::vector<PartsLayout::Slice>, std::string> PartsLayout::by_part(
    std::span<const double> values, std::optional<std::string_view> part) const {
  std::vector<Slice> out;
  if (part) {
    out.push_back(Slice{*part, values});
    return out;
  }
  if (!values.empty() && values.size() != total_) {
    return std::unexpected("a whole-robot action carries the declared space's " +
                           std::to_string(total_) +
                           " rows (its parts concatenated in declaration order); got " +
                           std::to_string(values.size()));
  }
  out.reserve(parts_.size());
  std::size_t at = 0;
  for (const Part& p : parts_) {
    out.push_back(Slice{p.name.view(), values.empty() ? values : values.subspan(at, p.width)});
    if (!values.empty()) at += p.width;
  }
  return out;
}

}  // namespace ostrel::types
