/*
 * Runs a thread that polls the teleop pose and clutch data topics. Pose packets become media-lane
 * timed actions on the shared intake ring, and clutch transitions become reducer inputs. open
 * opens both receivers up front. run repeats turn, waits on a doorbell when a turn delivered
 * nothing, and returns once the mirror reports shutdown. take_pose drops packets while no claim is
 * held, and keeps its own generation fields so that width mismatches and non-finite values are
 * each reported once per claim generation.
 */
#include "ostrel/runtime/media_intake.h"

#include <system_error>
#include <utility>
#include <variant>

#include "ostrel/gate/jitter.h"
#include "ostrel/ingest/thread.h"

namespace ostrel::runtime {

// Appends values target by target. A pose adds seven values (position xyz, then quaternion wxyz)
// and a twist adds six (linear xyz, then angular xyz), so one pose plus one twist gives 13. A
// target with neither kind, or with a missing half, returns false with out partly filled. Only the
// first target's gripper is read.
bool flatten_teleop(const v0::TeleopStreamPacket& packet, std::vector<double>& out, std::optional<double>& gripper) {
  gripper.reset();
  for (int i = 0; i < packet.targets_size(); ++i) {
    const v0::PartTarget& target = packet.targets(i);
    if (target.has_pose()) {
      const v0::Pose& pose = target.pose();
      if (!pose.has_position() || !pose.has_rotation()) return false;
      const v0::Vec3& p = pose.position();
      const v0::Quat& q = pose.rotation();
      out.insert(out.end(), {p.x(), p.y(), p.z(), q.w(), q.x(), q.y(), q.z()});
    } else if (target.has_twist()) {
      const v0::Twist& twist = target.twist();
      if (!twist.has_linear() || !twist.has_angular()) return false;
      const v0::Vec3& l = twist.linear();
      const v0::Vec3& a = twist.angular();
      out.insert(out.end(), {l.x(), l.y(), l.z(), a.x(), a.y(), a.z()});
    } else {
      return false;
    }
    if (i == 0 && target.has_gripper()) gripper = target.gripper();
  }
  return true;
}

double map_gripper(const std::optional<types::GripperKind>& declared, double g) {
  if (!declared) return g;
  if (const auto* parallel = std::get_if<types::ParallelGripper>(&*declared)) {
    return parallel->open_value + g * (parallel->closed_value - parallel->open_value);
  }
  if (std::holds_alternative<types::SuctionGripper>(*declared)) return g >= 0.5 ? 1.0 : 0.0;
  return g;
}

// If the clutch topic fails, its error is returned and the pose receiver already opened is
// destroyed with this scope.
std::expected<MediaIntake, media::MediaError> MediaIntake::open(media::MediaPlane& plane, MediaIntakeParts parts) {
  auto pose = plane.open_data_rx(media::DataTopic::TeleopPose);
  if (!pose) return std::unexpected(std::move(pose.error()));
  auto clutch = plane.open_data_rx(media::DataTopic::TeleopClutch);
  if (!clutch) return std::unexpected(std::move(clutch.error()));
  return MediaIntake(std::move(parts), std::move(*pose), std::move(*clutch));
}

// Returns nullopt on shutdown, otherwise whether either topic yielded anything, errors included.
// The status is read once and governs this turn's pose.
std::optional<bool> MediaIntake::turn() {
  const Status status = p_.mirror->read();
  if (status.shutdown) return std::nullopt;
  bool delivered = false;

  auto pose = pose_.try_recv_pose();
  if (!pose || *pose) delivered = true;  // an undecodable packet was delivered too, and is dropped
  if (pose && *pose) take_pose(**pose, status);

  // A decoded clutch transition is sent stamped with the current time and no ack group.
  auto clutch = clutch_.try_recv_decoded<v0::ClutchTransition>();
  if (!clutch || *clutch) delivered = true;
  if (clutch && *clutch) {
    p_.inputs.send(Injected{fsm::input::ClutchChanged{.t_ns = now(), .engaged = (*clutch)->engaged()}, nullptr});
  }
  return delivered;
}

void MediaIntake::take_pose(const v0::TeleopStreamPacket& packet, const Status& status) {
  // The arrival time is taken before any check and becomes the action's t_ns.
  const std::int64_t arrived = now();
  if (!status.claim_held) return;
  // flat_ is reused across packets to keep its capacity, and is cleared first because
  // flatten_teleop appends.
  flat_.clear();
  std::optional<double> gripper;
  if (!flatten_teleop(packet, flat_, gripper)) return;
  // Width is only checked when one is declared.
  if (p_.width && flat_.size() != *p_.width) {
    if (reported_generation_ != status.claim_generation) {
      reported_generation_ = status.claim_generation;
      p_.inputs.send(Injected{fsm::input::InterventionRejected{
                                  .t_ns = arrived,
                                  .source = kSource,
                                  .cause = fsm::input::DimensionMismatch{.carried = flat_.size(), .declared = *p_.width}},
                              nullptr});
    }
    return;
  }
  // The intake counts every non-finite packet, but the warning is logged once per claim
  // generation.
  if (!all_finite(flat_, gripper)) {
    p_.intake->count_nonfinite();
    if (nonfinite_generation_ != status.claim_generation) {
      nonfinite_generation_ = status.claim_generation;
      warn_nonfinite(kSource);
    }
    return;
  }
  // The gripper is mapped only after it has passed the finite check.
  if (gripper) gripper = map_gripper(p_.gripper, *gripper);
  // No stream id is set, and seq comes from the packet rather than from a local counter.
  gate::TimedAction step{.action = gate::OwnedAction{.gripper = gripper, .values = types::StepValues(flat_), .part = {}},
                         .stream = std::nullopt,
                         .seq = packet.seq(),
                         .t_ns = arrived,
                         .lane = gate::IntakeLane::Media};
  (void)p_.intake->push(std::move(step));  // a full ring drops the action
}

// Registering the bell before the first turn means a shutdown at any later point wakes the wait.
// If shutdown was already set, the bell rings at once.
void MediaIntake::run() {
  p_.mirror->ring_on_shutdown(bell_);
  while (true) {
    // Read before the turn looks at the mirror and the topics: a ring after
    // any of those looks ends the wait at once.
    const std::uint64_t seen = bell_->rings();
    const std::optional<bool> delivered = turn();
    if (!delivered) return;
    // The loop only waits when a turn found nothing, so a busy topic is polled again straight
    // away.
    if (!*delivered) bell_->wait(seen);
  }
}

// The intake is moved into the thread. A std::system_error from thread creation becomes a fatal
// RuntimeError.
std::expected<std::thread, RuntimeError> spawn_media_intake(MediaIntake intake) {
  try {
    return ingest::spawn_named("ostrel-media-intake", [intake = std::move(intake)]() mutable { intake.run(); });
  } catch (const std::system_error&) {
    return std::unexpected(RuntimeError::Fatal{"spawn media intake"});
  }
}

}  // namespace ostrel::runtime
