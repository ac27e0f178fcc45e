// ObsSnapshot: the observation the tripwires are evaluated against.
//
// The evaluator's source builds one every period from the newest observation
// a gate tick published. Joint positions of up to JointPositions::kInline values
// therefore live inside the snapshot: building, copying and moving such a
// snapshot never touches the heap. Longer vectors are kept whole in one heap
// block; no joint is ever dropped.
//
// Thread safety: plain values; distinct objects may be used from distinct
// threads, and a const snapshot may be read from any number of threads.
#ifndef OSTREL_TRIPWIRE_SNAPSHOT_H_
#define OSTREL_TRIPWIRE_SNAPSHOT_H_

#include <array>
#include <cstdint>
#include <optional>

#include "ostrel/types/inline_values.h"

namespace ostrel::tripwire {

// A joint position vector, inline up to kInline (32) values.
using JointPositions = types::InlineValues<32>;

struct ObsSnapshot {
  std::optional<std::array<double, 3>> ee_position;  // end-effector x, y, z in metres
  std::optional<double> force;                        // newtons
  std::int64_t t_ns = 0;  // session time of the observation
  JointPositions joint_positions;  // radians, in the declared joint order

  bool operator==(const ObsSnapshot&) const = default;
};

}  // namespace ostrel::tripwire

#endif  // OSTREL_TRIPWIRE_SNAPSHOT_H_
