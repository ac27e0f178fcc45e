// Teleoperation payloads from the media plane into the session: raw bytes on
// the pose and clutch topics of a loopback plane, taken one turn at a time by
// the media intake, with the claim held or not as the input says.
//
// Input: records of [flags][length lo][length hi][payload]. Flag bit 0 picks
// the clutch topic (else pose); bit 1 flips whether a claim is held (a new
// claim generation each time it is taken). The first byte picks the declared
// width and gripper.
//
// Checks, turn by turn:
//  - only a held claim lets an action into the gate's intake, and every
//    action there has the declared width (when one is declared);
//  - a suction gripper only ever sees 0 or 1;
//  - each clutch payload that decodes becomes exactly one ClutchChanged with
//    its `engaged`, and nothing else does;
//  - dimension mismatches are reported with source "media-intake", at most
//    once per claim generation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/media/loopback.h"
#include "ostrel/runtime/media_intake.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/media.pb.h"

namespace {

using namespace ostrel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "media_intake_fuzz: %s\n", what);
  std::abort();
}

struct Declared {
  std::optional<std::size_t> width;
  std::optional<types::GripperKind> gripper;
};

Declared declared(std::uint8_t pick) {
  static const std::optional<std::size_t> kWidths[] = {6, 7, 13, std::nullopt};
  Declared d{kWidths[pick % 4], std::nullopt};
  switch ((pick / 4) % 3) {
    case 0:
      d.gripper = types::ParallelGripper{0.08, 0.0, -1};
      break;
    case 1:
      d.gripper = types::SuctionGripper{};
      break;
    default:
      break;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Declared decl = declared(data[0]);
  const bool suction = decl.gripper && std::holds_alternative<types::SuctionGripper>(*decl.gripper);

  auto clock = std::make_shared<types::ManualClock>(1'000'000'000);
  auto mirror = std::make_shared<runtime::Mirror>();
  media::LoopbackPair loopback = media::LoopbackMedia::create();
  auto created = gate::GateShared::create(gate::PassthroughPlan{}, 20'000'000, false);
  auto [tx, rx] = ingest::make_channel<runtime::Injected>();
  auto opened = runtime::MediaIntake::open(
      *loopback.plane, {.clock = clock,
                        .mirror = mirror,
                        .intake = std::make_shared<runtime::StreamIntakeProducer>(std::move(created.intake)),
                        .inputs = std::move(tx),
                        .width = decl.width,
                        .gripper = decl.gripper});
  if (!opened) fail("the loopback plane refused a topic");
  runtime::MediaIntake intake = std::move(*opened);

  bool held = false;
  std::uint64_t generation = 0;
  std::set<std::uint64_t> reported;
  fuzz::Records records(data + 1, size - 1);
  std::uint8_t flags = 0;
  std::string payload;
  while (records.next(flags, payload)) {
    if (flags & 2) {
      held = !held;
      if (held) ++generation;
      runtime::ReducerStatus status;
      status.claim_generation = generation;
      status.claim_held = held;
      mirror->update(status);
    }
    const bool clutch = flags & 1;
    const auto topic = clutch ? media::DataTopic::TeleopClutch : media::DataTopic::TeleopPose;
    if (!loopback.far_end.push_payload(topic, media::Payload(payload))) fail("push refused");
    clock->advance(1'000'000);
    if (intake.turn() != std::optional<bool>(true)) fail("a waiting payload was not taken");

    while (auto action = created.shared->pop_due(INT64_MAX)) {
      if (clutch || !held) fail("an action entered the intake without a held claim");
      if (decl.width && action->values.size() != *decl.width) fail("an action of another width entered");
      if (suction && action->gripper && *action->gripper != 0.0 && *action->gripper != 1.0) {
        fail("a suction gripper got a value other than 0 or 1");
      }
    }
    v0::ClutchTransition transition;
    const bool decodes = clutch && transition.ParseFromString(payload);
    int changes = 0;
    while (auto in = rx.try_recv()) {
      if (const auto* c = std::get_if<fsm::input::ClutchChanged>(&in->input)) {
        if (!decodes || c->engaged != transition.engaged()) fail("a ClutchChanged that no clutch payload carried");
        ++changes;
      } else if (const auto* r = std::get_if<fsm::input::InterventionRejected>(&in->input)) {
        if (r->source != runtime::MediaIntake::kSource) fail("a rejection naming another source");
        if (clutch || !held || !decl.width) fail("a rejection without a held claim and a declared width");
        if (!reported.insert(generation).second) fail("a second rejection in one claim generation");
      } else {
        fail("an input the media intake never sends");
      }
    }
    if (changes != (decodes ? 1 : 0)) fail("a clutch payload lost or doubled");
  }
  return 0;
}
