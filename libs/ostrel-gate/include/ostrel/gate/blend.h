// Cross-fading an intervention in: the blend schedule of an intervention plan
// and the blend of two actions.
//
// When an intervention takes over under an Immediate handoff, the gate hands
// out, for the schedule's duration, a blend from the action it last handed
// out towards each due intervention action, shaped by the declared
// interpolation rule; then plain substitution.
//
// Thread safety: plain values and pure functions.
#ifndef OSTREL_GATE_BLEND_H_
#define OSTREL_GATE_BLEND_H_

#include <cstdint>
#include <optional>

#include "ostrel/gate/action.h"
#include "ostrel/types/space.h"

namespace ostrel::gate {

// The shape of a cross-fade, one byte: the protocol's Interpolation minus one,
// and None for a plan without a cross-fade.
enum class BlendInterpolation : std::uint8_t { Hold = 0, Linear = 1, Cubic = 2, None = 3 };

BlendInterpolation blend_interpolation(types::Interpolation interpolation);

struct BlendSchedule {
  std::int64_t start_ns = 0;     // session clock
  std::int64_t duration_ns = 0;  // the cross-fade window
  BlendInterpolation interpolation = BlendInterpolation::None;

  // No cross-fade: progress() is always 1.
  static BlendSchedule none() { return {}; }
  // A cross-fade of duration_ns from start_ns; none() when duration_ns < 1.
  static BlendSchedule cross_fade(std::int64_t start_ns, std::int64_t duration_ns,
                                  types::Interpolation interpolation);

  // (now - start) / duration in double precision, clamped to [0, 1]; 1 when
  // the duration is not positive or there is no interpolation, so a plan
  // without a cross-fade never blends.
  float progress(std::int64_t now_ns) const;

  bool operator==(const BlendSchedule&) const = default;
};

// Blends origin (the last action handed out, if any) towards target with the
// weight progress shaped by interpolation (HOLD: 0 until progress reaches 1;
// LINEAR: progress; CUBIC: smoothstep; None: 1). Values and gripper are
// interpolated component by component in double precision, nothing is
// renormalised; the result addresses the target's part.
//
// Nothing when the two address different parts, when there is no origin and
// the target addresses a part (unless it is gripper-only), or when the value
// counts differ (unless the target is gripper-only, which blends the gripper
// alone). Without an origin the target is returned unchanged.
//
// Does not allocate for up to 16 values.
std::optional<OwnedAction> blend_step(const std::optional<OwnedAction>& origin, OwnedAction target,
                                      BlendInterpolation interpolation, float progress);

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_BLEND_H_
