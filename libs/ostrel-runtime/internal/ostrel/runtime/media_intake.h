// Media intake: the teleoperation topics of the media plane into the session.
//
// "ostrel-media-intake" runs only with a media plane. Each turn it takes at
// most one packet from the teleop pose topic and one message from the clutch
// topic, never waiting for either:
//  - a pose packet that arrives while a claim is held is flattened into one
//    whole-robot action (7 values per pose target: position xyz, rotation
//    wxyz; 6 per twist target: linear xyz, angular xyz), its gripper (the
//    first target's) mapped through the declared gripper, and pushed into the
//    gate's intervention intake on the media-plane lane, keyed by the
//    packet's seq and stamped with its arrival on the session clock. A packet
//    whose width differs from the declared action width is dropped, and
//    reported as InterventionRejected (source "media-intake") once per claim
//    generation. A packet holding a NaN or an infinity (values or gripper)
//    is dropped, counted and warned about once per claim generation
//    (intake.h). Undecodable packets and targets without a complete pose or
//    twist are dropped silently, as is every packet while no claim is held.
//  - a clutch transition becomes ClutchChanged for the reducer.
// After a turn in which neither topic delivered anything it sleeps until
// either topic receives a payload or the session shuts down.
//
// Ownership: the builder opens the intake (subscribing to both topics) and
// moves it onto its thread; the thread owns it, including both receivers.
// Thread safety: one thread at a time. It shares only the mirror (read), the
// stream-intake producer (push, under that producer's own lock) and the
// reducer's input channel.
#ifndef OSTREL_RUNTIME_MEDIA_INTAKE_H_
#define OSTREL_RUNTIME_MEDIA_INTAKE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/media/interface.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/intake.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/media.pb.h"

namespace ostrel::runtime {

// What the media intake works with.
struct MediaIntakeParts {
  std::shared_ptr<const types::Clock> clock;
  std::shared_ptr<Mirror> mirror;
  std::shared_ptr<StreamIntakeProducer> intake;
  ingest::Sender<Injected> inputs;
  std::optional<std::size_t> width;          // the declared action width, when known
  std::optional<types::GripperKind> gripper;  // the declared gripper
};

class MediaIntake {
 public:
  // The source its rejection reports name.
  static constexpr const char* kSource = "media-intake";

  // Subscribes to the teleop pose and clutch topics of `plane`; the plane's
  // error when it refuses either.
  static std::expected<MediaIntake, media::MediaError> open(media::MediaPlane& plane, MediaIntakeParts parts);

  // One turn. Nothing when the mirror shows shutdown; otherwise whether
  // either topic delivered something.
  std::optional<bool> turn();
  // Turns until shutdown.
  void run();

 private:
  MediaIntake(MediaIntakeParts parts, media::DataRx pose, media::DataRx clutch)
      : p_(std::move(parts)), pose_(std::move(pose)), clutch_(std::move(clutch)) {
    pose_.ring_on_send(bell_);
    clutch_.ring_on_send(bell_);
  }

  void take_pose(const v0::TeleopStreamPacket& packet, const Status& status);
  std::int64_t now() const { return p_.clock->stamp_now().first; }

  MediaIntakeParts p_;
  // Rung by both topics and by the mirror's shutdown; an idle run() sleeps on it.
  std::shared_ptr<ingest::Doorbell> bell_ = std::make_shared<ingest::Doorbell>();
  media::DataRx pose_;
  media::DataRx clutch_;
  // The claim generation a width mismatch was last reported for, and the one
  // a non-finite packet was last warned about.
  std::optional<std::uint64_t> reported_generation_;
  std::optional<std::uint64_t> nonfinite_generation_;
  std::vector<double> flat_;  // reused for every packet
};

// Appends the packet's targets to `out` in packet order (7 values per pose,
// 6 per twist) and returns the first target's gripper, if it has one. False
// when a target has neither a pose nor a twist, or one with a missing
// component; `out` is then unspecified.
bool flatten_teleop(const v0::TeleopStreamPacket& packet, std::vector<double>& out, std::optional<double>& gripper);

// A teleop gripper value in the declared gripper's units: parallel maps
// 0..1 onto open..closed, suction engages from 0.5 (1, else 0), anything
// else (dexterous, none) passes the value through.
double map_gripper(const std::optional<types::GripperKind>& declared, double g);

// Starts "ostrel-media-intake" running intake.run(). Fatal("spawn media
// intake") when the operating system refuses the thread.
std::expected<std::thread, RuntimeError> spawn_media_intake(MediaIntake intake);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_MEDIA_INTAKE_H_
