#include "ostrel/gate/blend.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace ostrel::gate {

BlendInterpolation blend_interpolation(types::Interpolation interpolation) {
  switch (interpolation) {
    case types::Interpolation::Hold:
      return BlendInterpolation::Hold;
    case types::Interpolation::Linear:
      return BlendInterpolation::Linear;
    case types::Interpolation::Cubic:
      return BlendInterpolation::Cubic;
  }
  return BlendInterpolation::Hold;
}

BlendSchedule BlendSchedule::cross_fade(std::int64_t start_ns, std::int64_t duration_ns,
                                        types::Interpolation interpolation) {
  if (duration_ns < 1) return none();
  return BlendSchedule{start_ns, duration_ns, blend_interpolation(interpolation)};
}

float BlendSchedule::progress(std::int64_t now_ns) const {
  if (duration_ns <= 0 || interpolation == BlendInterpolation::None) return 1.0f;
  // The elapsed time may not fit in 64 bits for extreme stamps; saturate
  // instead of overflowing (the result is clamped anyway).
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_ns, start_ns, &elapsed)) {
    elapsed = now_ns < start_ns ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  const double p = static_cast<double>(elapsed) / static_cast<double>(duration_ns);
  return static_cast<float>(std::clamp(p, 0.0, 1.0));
}

namespace {

double shaped_weight(BlendInterpolation interpolation, float progress) {
  // Written so that a NaN progress counts as 0.
  double w = progress > 0.0f ? static_cast<double>(progress) : 0.0;
  w = std::min(w, 1.0);
  switch (interpolation) {
    case BlendInterpolation::Hold:
      return w >= 1.0 ? 1.0 : 0.0;
    case BlendInterpolation::Linear:
      return w;
    case BlendInterpolation::Cubic:
      return w * w * (3.0 - 2.0 * w);
    case BlendInterpolation::None:
      return 1.0;
  }
  return 1.0;
}

}  // namespace

std::optional<OwnedAction> blend_step(const std::optional<OwnedAction>& origin, OwnedAction target,
                                      BlendInterpolation interpolation, float progress) {
  if (origin && origin->part && target.part && *origin->part != *target.part) return std::nullopt;
  if (!origin) {
    if (target.part && !target.gripper_only()) return std::nullopt;
    return target;
  }
  if (!target.gripper_only() && target.values.size() != origin->values.size()) return std::nullopt;

  const double w = shaped_weight(interpolation, progress);
  const std::size_t n = std::min(target.values.size(), origin->values.size());
  double* out = target.values.data();
  const double* from = origin->values.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = w * out[i] + (1.0 - w) * from[i];
  if (target.gripper && origin->gripper) {
    target.gripper = w * *target.gripper + (1.0 - w) * *origin->gripper;
  } else if (!target.gripper) {
    target.gripper = origin->gripper;
  }
  // The target's part stays.
  return target;
}

}  // namespace ostrel::gate
