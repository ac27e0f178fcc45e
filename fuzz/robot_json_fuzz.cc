// Robot declaration JSON, the text an integrator hands to create_session:
// the strict JSON reader onto RobotDescription, then the domain conversion.
//
// Beyond "no crash, no sanitizer report" it checks that
//  - whatever the reader accepts, the canonical writer's text of it reads
//    back to the same canonical text (the round trip the Python layer offers);
//  - a converted robot keeps the invariants every consumer relies on;
//  - every rejection has its display text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/types/json.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/descriptors.pb.h"

namespace {

using namespace ostrel;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "robot_json_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_space(const types::ActionSpace& space, unsigned depth) {
  if (space.horizon_steps < 1) fail("horizon_steps below 1");
  if (depth == 0 && !(space.rate_hz > 0)) fail("top-level rate_hz not > 0");
  std::visit(
      [&](const auto& arm) {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, types::EePoseDelta> || std::is_same_v<Arm, types::EePoseAbs> ||
                      std::is_same_v<Arm, types::BaseTwist>) {
          if (arm.frame_id.view().empty()) fail("empty frame_id accepted");
        } else if constexpr (std::is_same_v<Arm, types::Composite>) {
          if (depth != 0) fail("composite below the top level");
          if (arm.parts.empty()) fail("composite without parts");
          std::set<std::string_view> names;
          for (const types::CompositePart& p : arm.parts) {
            if (p.name.view().empty()) fail("empty part name");
            if (!names.insert(p.name.view()).second) fail("duplicate part name", p.name.view());
            check_space(p.space, depth + 1);
          }
        }
      },
      space.spec);
  // Asked by the builder of every declared space; must merely answer.
  (void)space.dims();
  (void)space.contains_delta();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kType = "ostrel.v0.RobotDescription";

  v0::RobotDescription pb;
  if (auto r = types::message_from_json(kType, text, pb); !r) {
    if (r.error().message().empty()) fail("empty mapping error text");
    return 0;
  }

  auto first = types::message_to_json(kType, pb);
  if (!first) fail("accepted message cannot be written", first.error().message());
  v0::RobotDescription again;
  if (auto r = types::message_from_json(kType, *first, again); !r) {
    fail("writer's text rejected by the reader:", r.error().message() + "\n" + *first);
  }
  auto second = types::message_to_json(kType, again);
  if (!second || *second != *first) fail("round trip changed the text:", *first);

  auto robot = types::RobotDescription::from_pb(pb);
  if (!robot) {
    if (robot.error().message().empty()) fail("empty TypesError text");
    return 0;
  }
  check_space(robot->action_space, 0);
  return 0;
}
