// The validated action-space model and the domain robot declaration.
//
// Nothing downstream of the declaration reads the protocol RobotDescription
// directly: the session builder, the gate, action flattening and the Python
// layer work on these types, built once by RobotDescription::from_pb /
// ActionSpace::from_pb. Conversion is pure and fail-fast: the first violated
// rule is reported as a TypesError and nothing half-built escapes.
//
// Invariants of an ActionSpace built by from_pb (consumers rely on them; code
// that assembles one by hand must keep them too):
//   - every frame_id of an EePoseDelta, EePoseAbs or BaseTwist is non-empty;
//   - a Composite has at least one part, its part names are non-empty and
//     unique (byte equality), its parts keep declaration order, and no part
//     is itself Composite;
//   - the top-level rate_hz is > 0 (parts carry theirs unchecked);
//   - horizon_steps >= 1.
//
// Ownership: values. Every string is a SharedStr, so cloning an ActionSpace
// (the gate, the builder and the Python layer each keep one) copies no text.
// Thread safety: immutable after construction; share copies freely.
#ifndef OSTREL_TYPES_SPACE_H_
#define OSTREL_TYPES_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/types/error.h"
#include "ostrel/types/grants.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::types {

// A named joint with optional limits, copied from the declaration unchecked
// (empty names and inverted limits are accepted as declared).
struct JointDescriptor {
  SharedStr name;
  std::optional<double> min_position;
  std::optional<double> max_position;
  std::optional<double> max_velocity;
  std::optional<double> max_effort;

  static JointDescriptor from_pb(const v0::JointDescriptor& pb);
  bool operator==(const JointDescriptor&) const = default;
};

// The protocol ROTATION_ENCODING_* minus one; UNSPECIFIED is not representable.
enum class RotationEncoding : std::uint8_t { AxisAngle, Rotvec, EulerRpy, EulerXyz, QuatXyzw, QuatWxyz };
// Base = protocol DELTA_FRAME_BASE (1), Body = DELTA_FRAME_BODY (2).
enum class DeltaFrame : std::uint8_t { Base, Body };
enum class ReplanPolicy : std::uint8_t { Immediate, ChunkBoundary, Blend };
enum class Interpolation : std::uint8_t { Hold, Linear, Cubic };

// The seven arms of SpaceSpec.
struct JointPosition {
  std::vector<JointDescriptor> joints;
  bool operator==(const JointPosition&) const = default;
};
struct JointVelocity {
  std::vector<JointDescriptor> joints;
  bool operator==(const JointVelocity&) const = default;
};
struct EePoseDelta {
  SharedStr frame_id;
  RotationEncoding rotation_encoding = RotationEncoding::AxisAngle;
  DeltaFrame delta_frame = DeltaFrame::Base;
  std::optional<double> max_linear_step_m;
  std::optional<double> max_angular_step_rad;
  bool operator==(const EePoseDelta&) const = default;
};
struct EePoseAbs {
  SharedStr frame_id;
  RotationEncoding rotation_encoding = RotationEncoding::AxisAngle;
  bool operator==(const EePoseAbs&) const = default;
};
struct BaseTwist {
  SharedStr frame_id;
  std::optional<double> max_linear_mps;
  std::optional<double> max_angular_radps;
  bool operator==(const BaseTwist&) const = default;
};
struct CompositePart;
struct Composite {
  std::vector<CompositePart> parts;  // declaration order

  // The first part named `name` (byte equality), or null.
  const CompositePart* find(std::string_view name) const;
  bool operator==(const Composite& other) const;
};
struct Opaque {
  SharedStr format_hint;
  std::optional<std::uint32_t> dim;
  bool operator==(const Opaque&) const = default;
};

using SpaceSpec =
    std::variant<JointPosition, JointVelocity, EePoseDelta, EePoseAbs, BaseTwist, Composite, Opaque>;

// The gripper declared with a space. It never adds to the space's width.
struct ParallelGripper {
  double open_value = 0;
  double closed_value = 0;
  std::int32_t action_dim = -1;  // -1 is the last element of the part's vector
  bool operator==(const ParallelGripper&) const = default;
};
struct SuctionGripper {
  bool operator==(const SuctionGripper&) const = default;
};
struct DexterousGripper {
  std::vector<JointDescriptor> joints;
  bool operator==(const DexterousGripper&) const = default;
};
using GripperKind = std::variant<ParallelGripper, SuctionGripper, DexterousGripper>;

struct ActionSpace {
  SpaceSpec spec;
  std::optional<GripperKind> gripper;
  std::uint32_t horizon_steps = 1;
  ReplanPolicy replan = ReplanPolicy::Immediate;
  Interpolation interpolation = Interpolation::Hold;
  double rate_hz = 0;

  // A robot's own (top-level) space: from_pb_at_depth(pb, 0).
  static std::expected<ActionSpace, TypesError> from_pb(const v0::ActionSpace& pb);
  // depth 0 is the robot's space, 1 a composite part's. A composite below
  // depth 0 is NestedComposite("<nested>"); rate_hz is checked only at 0.
  static std::expected<ActionSpace, TypesError> from_pb_at_depth(const v0::ActionSpace& pb,
                                                                 unsigned depth);

  // Width of the flat action vector: joints count, 6 for EE delta and base
  // twist, 7 for EE absolute, the sum of the parts for a composite, the
  // declared dim for opaque. nullopt when unknown (opaque without dim, or a
  // composite with such a part).
  std::optional<std::size_t> dims() const;
  // True for an EePoseDelta space or a composite with an EePoseDelta part.
  bool contains_delta() const;
  SpaceKind kind() const;
  // The composite arm, or null for every other arm.
  const Composite* composite() const { return std::get_if<Composite>(&spec); }

  bool operator==(const ActionSpace&) const = default;
};

struct CompositePart {
  SharedStr name;
  ActionSpace space;
  bool operator==(const CompositePart&) const = default;
};

// The validated robot. The protocol fields kinematics_urdf, frames, cameras,
// series and vendor are not carried; callers keep the protocol message for
// them.
struct RobotDescription {
  ActionSpace action_space;
  std::string name;
  std::vector<Grant> grants;  // declaration order
  SharedStr robot_id;
  SharedStr cell_id;

  // In order: action_space present (else MissingField
  // "RobotDescription.action_space"), the space, then each grant; the first
  // error is returned unchanged. The message is only read.
  static std::expected<RobotDescription, TypesError> from_pb(const v0::RobotDescription& pb);

  bool operator==(const RobotDescription&) const = default;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_SPACE_H_
