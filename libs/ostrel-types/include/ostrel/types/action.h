// Actions as flat float vectors laid out by the declared action space.
//
// On the wire an action is a protocol Action (a oneof of typed targets, an
// optional gripper command, a playback offset and an optional part name).
// Everything that executes, blends, records or hands actions to Python works
// on a Step instead: one flat vector of doubles in the space's layout
//
//   joint position / velocity  one value per joint, declaration order
//   end-effector delta         linear x y z, angular a b c (per the declared
//                              rotation encoding)
//   end-effector absolute      position x y z, quaternion w x y z
//   base twist                 linear x y z, angular x y z
//   composite                  each part's layout, in declaration order
//   opaque                     not executable
//
// with the gripper beside the vector, never in it. flatten_* and unflatten_*
// convert between the two; for every flattenable space, flattening the
// output of unflatten_action returns its values, gripper and part unchanged.
//
// All functions are pure; failures are TypesError values and nothing is
// partially emitted. Thread safety: values; the functions may run on any
// thread at once.
#ifndef OSTREL_TYPES_ACTION_H_
#define OSTREL_TYPES_ACTION_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/types/error.h"
#include "ostrel/types/inline_values.h"
#include "ostrel/types/provenance.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/control.pb.h"

namespace ostrel::types {

// The flat values of one step: robots of up to 16 action dimensions
// flatten, copy and move steps without touching the heap.
using StepValues = InlineValues<16>;

// One executable action step.
struct Step {
  std::optional<double> gripper;  // the gripper command's position (effort is not kept)
  std::int64_t t_offset_ns = 0;
  // The flat vector. Empty with a gripper: the gripper-only shape ("hold the
  // arm, move the gripper"). With a part: that part's rows only.
  StepValues values;
  std::optional<SharedStr> part;  // absent for a whole-robot step

  bool gripper_only() const { return values.empty() && gripper.has_value(); }
  bool operator==(const Step&) const = default;
};

// The part of a Composite `space` named `name` (byte equality), or
// UnknownPart(name), also when `space` is not composite. The pointer is into
// `space` and lives as long as it.
std::expected<const CompositePart*, TypesError> declared_part(const ActionSpace& space,
                                                              std::string_view name);

// Appends the flat values of the action's target, laid out against `space`,
// to `buffer`. On error `buffer` may hold part of the values; callers discard
// it.
std::expected<void, TypesError> flatten_target(const v0::Action& action, const ActionSpace& space,
                                               StepValues& buffer);

// One protocol Action as a Step. With ignore_parts false, a non-empty
// action.part addresses that declared part; with it true, every action is
// laid out against the whole space and the part field is ignored.
std::expected<Step, TypesError> flatten_action(const v0::Action& action, const ActionSpace& space,
                                               bool ignore_parts);

// A protocol ActionChunk converted against the robot's declared space.
struct ActionChunk {
  // The chunk's tag; Policy with no actor and no bypass when it carries none.
  ProvenanceTag provenance;
  std::vector<Step> steps;  // the actions in order, NOOP markers left out
  SharedStr source_id;
  std::size_t width = 0;  // the declared space's width
  std::int64_t horizon_ns = 0;
  std::int64_t t_emitted_ns = 0;
  std::int64_t t_obs_ns = 0;
  std::uint64_t seq = 0;
  // Positions in the protocol actions list of the NOOP markers left out
  // (markers without a gripper, also inside a composite action's part).
  std::vector<std::size_t> noop_indices;

  // A space of unknown width refuses the whole chunk (OpaqueNotExecutable).
  // The first error other than a NOOP marker aborts the conversion.
  static std::expected<ActionChunk, TypesError> from_pb(const v0::ActionChunk& chunk,
                                                        const ActionSpace& space,
                                                        bool ignore_parts);

  bool operator==(const ActionChunk&) const = default;
};

// Consumes exactly the space's width from the front of `cursor` and returns
// an Action with only its target set. On error the cursor position is
// unspecified.
std::expected<v0::Action, TypesError> unflatten_target(std::span<const double>& cursor,
                                                       const ActionSpace& space);

// The inverse of flatten_action. A non-empty `part` addresses that declared
// part and is written to the action's part; empty addresses the whole space.
// Empty `values` with a gripper is the gripper-only shape: a NOOP marker
// (reason UNSPECIFIED) carrying the gripper. t_offset_ns is always 0 and the
// gripper command carries its position only.
std::expected<v0::Action, TypesError> unflatten_action(std::span<const double> values,
                                                       std::optional<double> gripper,
                                                       std::string_view part,
                                                       const ActionSpace& space);

// The (part name, width) table of a Composite declaration, which splits a
// flat vector into one slice per declared part. Built once per session and
// shared read-only (hence shared_ptr) between the Python-facing objects.
class PartsLayout {
 public:
  struct Part {
    SharedStr name;
    std::size_t width;
    bool operator==(const Part&) const = default;
  };
  // A view into the caller's values (and name) or the layout's names.
  struct Slice {
    std::string_view name;
    std::span<const double> values;
  };

  // Null unless `space` is Composite with every part's width known.
  static std::shared_ptr<const PartsLayout> of(const ActionSpace& space);

  const std::vector<Part>& parts() const { return parts_; }
  std::size_t total() const { return total_; }

  // The split the Python layer turns into a dict:
  //  - a part given: one slice, that name -> all of `values`;
  //  - no part, values non-empty: one slice per declared part in order; the
  //    count must equal total(), else the error text (raised as ValueError)
  //    "a whole-robot action carries the declared space's {total} rows (its
  //    parts concatenated in declaration order); got {count}";
  //  - no part, no values (gripper-only): every declared part, empty.
  std::expected<std::vector<Slice>, std::string> by_part(std::span<const double> values,
                                                          std::optional<std::string_view> part) const;

 private:
  PartsLayout(std::vector<Part> parts, std::size_t total) : parts_(std::move(parts)), total_(total) {}

  std::vector<Part> parts_;
  std::size_t total_;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_ACTION_H_
