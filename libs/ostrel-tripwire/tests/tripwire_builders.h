// Declarations and snapshots for the tripwire tests.
#ifndef OSTREL_TRIPWIRE_TESTS_TRIPWIRE_BUILDERS_H_
#define OSTREL_TRIPWIRE_TESTS_TRIPWIRE_BUILDERS_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/tripwire/snapshot.h"
#include "ostrel/tripwire/tripwire.h"

namespace ostrel::tripwire::testing {

inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Joints limited to [-1, 1] with a 0.25 margin: a position fires below -0.75
// or above 0.75 (all exact in binary, so the band edges are exact too).
inline Tripwire joint_band(const char* name = "elbow", types::Verb verb = types::Verb::Hold,
                           std::size_t joints = 3) {
  return Tripwire{name, verb, JointLimitMargin{0.25, std::vector<JointLimit>(joints, JointLimit{-1.0, 1.0})}};
}

inline Tripwire force_over(double threshold, const char* name = "gripper-force",
                           types::Verb verb = types::Verb::Hold) {
  return Tripwire{name, verb, ForceOver{threshold}};
}

inline Tripwire stale_after(std::int64_t max_age_ns, const char* name = "stale",
                            types::Verb verb = types::Verb::Estop) {
  return Tripwire{name, verb, ObservationStale{max_age_ns}};
}

// x and y within [-0.5, 0.5], z within [0, 1].
inline Tripwire table_box(const char* name = "table", types::Verb verb = types::Verb::Home) {
  return Tripwire{name, verb, WorkspaceBox{{-0.5, -0.5, 0.0}, {0.5, 0.5, 1.0}}};
}

inline ObsSnapshot joints_at(std::initializer_list<double> positions, std::int64_t t_ns = 0) {
  ObsSnapshot s;
  s.joint_positions = JointPositions(positions);
  s.t_ns = t_ns;
  return s;
}

inline ObsSnapshot force_of(double newtons) {
  ObsSnapshot s;
  s.force = newtons;
  return s;
}

inline ObsSnapshot ee_at(double x, double y, double z) {
  ObsSnapshot s;
  s.ee_position = std::array<double, 3>{x, y, z};
  return s;
}

}  // namespace ostrel::tripwire::testing

#endif  // OSTREL_TRIPWIRE_TESTS_TRIPWIRE_BUILDERS_H_
