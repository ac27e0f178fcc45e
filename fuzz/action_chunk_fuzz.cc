// Intervention chunks as they arrive from the control plane: protocol
// ActionChunk bytes converted against several declared spaces, with and
// without part addressing.
//
// Where a conversion succeeds it checks the layout promises every consumer
// of a step relies on:
//  - each step's width is its addressed space's width (or zero for the
//    gripper-only shape), and steps plus left-out NOOP markers account for
//    every action, markers listed in order;
//  - unflattening a step and flattening the result gives the step back:
//    values (bit for bit), gripper and part.
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ostrel/types/action.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/control.pb.h"

namespace {

using namespace ostrel;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "action_chunk_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// One of each kind of space an integrator declares; the composite mixes
// joint, pose and twist parts with a gripper on one of them.
constexpr const char* kSpaces[] = {
    "joint_position { joints { name: 'a' } joints { name: 'b' } joints { name: 'c' } }"
    " gripper { parallel { open_value: 0.08 } }",
    "joint_velocity { joints { } joints { } }",
    "ee_delta { frame_id: 'tool' rotation_encoding: ROTATION_ENCODING_ROTVEC delta_frame: DELTA_FRAME_BODY }",
    "ee_absolute { frame_id: 'ee' rotation_encoding: ROTATION_ENCODING_QUAT_WXYZ }",
    "base_twist { frame_id: 'odom' }",
    "composite { parts { name: 'left' space { joint_position { joints { } joints { } }"
    "   gripper { suction { } } } }"
    " parts { name: 'right' space { ee_absolute { frame_id: 'ee' rotation_encoding: ROTATION_ENCODING_QUAT_WXYZ } } }"
    " parts { name: 'base' space { base_twist { frame_id: 'odom' } } } }",
    "opaque { dim: 4 }",
    "composite { parts { name: 'arm' space { joint_position { joints { } } } }"
    " parts { name: 'cam' space { opaque { } } } }",
};

const std::vector<types::ActionSpace>& spaces() {
  static const std::vector<types::ActionSpace>* const all = [] {
    auto* out = new std::vector<types::ActionSpace>;
    for (const char* text : kSpaces) {
      v0::ActionSpace pb;
      if (!google::protobuf::TextFormat::ParseFromString(std::string(text) + " rate_hz: 100", &pb)) {
        fail("bad space text", text);
      }
      auto space = types::ActionSpace::from_pb(pb);
      if (!space) fail("space rejected:", space.error().message());
      out->push_back(std::move(*space));
    }
    return out;
  }();
  return *all;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

bool same_gripper(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

void check(const v0::ActionChunk& pb, const types::ActionSpace& space, const types::ActionChunk& chunk) {
  if (chunk.width != space.dims()) fail("chunk width is not the space's");
  if (chunk.steps.size() + chunk.noop_indices.size() != static_cast<std::size_t>(pb.actions_size())) {
    fail("steps and NOOP markers do not account for every action");
  }
  for (std::size_t i = 0; i < chunk.noop_indices.size(); ++i) {
    const std::size_t at = chunk.noop_indices[i];
    if (at >= static_cast<std::size_t>(pb.actions_size()) || (i > 0 && at <= chunk.noop_indices[i - 1])) {
      fail("NOOP indices out of order or range");
    }
  }
  for (const types::Step& step : chunk.steps) {
    const std::string_view part = step.part ? step.part->view() : std::string_view();
    const types::ActionSpace* addressed = &space;
    if (step.part) {
      auto p = types::declared_part(space, part);
      if (!p) fail("step names an undeclared part", std::string(part));
      addressed = &(*p)->space;
    }
    const std::size_t want = step.gripper_only() ? 0 : addressed->dims().value_or(SIZE_MAX);
    if (step.values.size() != want) fail("step width is not its space's");

    auto action = types::unflatten_action(step.values.span(), step.gripper, part, space);
    if (!action) fail("a converted step does not unflatten:", action.error().message());
    auto back = types::flatten_action(*action, space, false);
    if (!back) fail("an unflattened step does not flatten:", back.error().message());
    if (!same_bits(back->values.span(), step.values.span()) || !same_gripper(back->gripper, step.gripper) ||
        back->part != step.part) {
      fail("flatten(unflatten(step)) differs from the step");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  v0::ActionChunk pb;
  if (!pb.ParseFromArray(data, static_cast<int>(size))) return 0;
  for (const types::ActionSpace& space : spaces()) {
    for (const bool ignore_parts : {false, true}) {
      auto chunk = types::ActionChunk::from_pb(pb, space, ignore_parts);
      if (!chunk) {
        if (chunk.error().message().empty()) fail("empty TypesError text");
        continue;
      }
      check(pb, space, *chunk);
    }
  }
  return 0;
}
