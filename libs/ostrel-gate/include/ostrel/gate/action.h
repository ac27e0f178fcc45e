// OwnedAction: one action as the gate takes it in and hands it out; and
// ProprioValues, the caller's observation as a gate record keeps it.
//
// An action is a flat vector of f64 in the declared layout (types::StepValues:
// inline up to 16 values), an optional gripper command beside it, and
// optionally the declared part it addresses (then the values are that part's
// rows only). The tick path therefore copies actions of up to 16 dimensions
// without touching the heap, and observations of up to 32 values.
//
// Thread safety: plain values; distinct objects may be used from distinct
// threads (a part name's shared buffer is safe to share).
#ifndef OSTREL_GATE_ACTION_H_
#define OSTREL_GATE_ACTION_H_

#include <optional>
#include <utility>

#include "ostrel/types/action.h"
#include "ostrel/types/inline_values.h"
#include "ostrel/types/shared_str.h"

namespace ostrel::gate {

struct OwnedAction {
  std::optional<double> gripper;
  types::StepValues values;
  // The declared part this action addresses; nothing for a whole-robot action.
  std::optional<types::SharedStr> part;

  static OwnedAction from_step(const types::Step& step) { return {step.gripper, step.values, step.part}; }
  static OwnedAction from_step(types::Step&& step) {
    return {step.gripper, std::move(step.values), std::move(step.part)};
  }

  // The gripper-only shape: no values, a gripper command ("hold the arm, move
  // the gripper").
  bool gripper_only() const { return values.empty() && gripper.has_value(); }

  bool operator==(const OwnedAction&) const = default;
};

// Observation values: up to 32 inline, the rest in one heap block.
using ProprioValues = types::InlineValues<32>;

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_ACTION_H_
