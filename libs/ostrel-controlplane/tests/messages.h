// Small protocol messages for the control-plane tests, and a short label per
// message so that sequences read and compare as text.
#ifndef OSTREL_CONTROLPLANE_TESTS_MESSAGES_H_
#define OSTREL_CONTROLPLANE_TESTS_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/controlplane/flags.h"
#include "ostrel/controlplane/transport.h"

namespace ostrel::controlplane::test {

// An episode event numbered by its time stamp; bufferable.
inline v0::GateClientMessage event(std::int64_t seq) {
  v0::GateClientMessage msg;
  msg.mutable_event()->set_t_ns(seq);
  msg.mutable_event()->set_episode_id("ep-test");
  return msg;
}

inline v0::GateClientMessage ack(const std::string& directive_id) {
  v0::GateClientMessage msg;
  msg.mutable_ack()->set_directive_id(directive_id);
  msg.mutable_ack()->set_accepted(true);
  return msg;
}

inline v0::ObservationUpdate still(const std::string& camera, std::size_t bytes = 16) {
  v0::ObservationUpdate msg;
  msg.mutable_still()->set_camera(camera);
  msg.mutable_still()->set_data(std::string(bytes, '\x5a'));
  return msg;
}

inline v0::ObservationUpdate proprio(const std::string& part, double joint = 0.5) {
  v0::ObservationUpdate msg;
  msg.mutable_proprio()->set_part(part);
  msg.mutable_proprio()->add_joint_pos(joint);
  return msg;
}

inline v0::RegisterRequest register_request(const std::string& nonce = "nonce-1") {
  v0::RegisterRequest req;
  req.set_project("controlplane-tests");
  req.mutable_client()->set_implementation("ostrel-core");
  req.mutable_client()->set_version("0.1.0");
  req.mutable_client()->set_platform("linux");
  req.mutable_robot()->set_name("bench-arm");
  req.mutable_clock_anchor()->set_monotonic_ns(123456789);
  req.mutable_clock_anchor()->set_unix_ns(1700000000000000000);
  for (auto flag : {flags::kCore, flags::kReset, flags::kPlaneAcks, flags::kAgent, flags::kObsStills, flags::kParts}) {
    req.add_feature_flags(std::string(flag));
  }
  req.set_session_nonce(nonce);
  return req;
}

// "register", "event:<t_ns>", "ack:<id>", "status", "still:<camera>",
// "proprio:<part>", "obs", "ping", "negotiate", "claim", "handoff", "reset".
inline std::string label(const ClientMsg& msg) {
  if (std::holds_alternative<v0::RegisterRequest>(msg)) return "register";
  if (const auto* gate = std::get_if<v0::GateClientMessage>(&msg)) {
    if (gate->has_event()) return "event:" + std::to_string(gate->event().t_ns());
    if (gate->has_ack()) return "ack:" + gate->ack().directive_id();
    return "status";
  }
  if (const auto* obs = std::get_if<v0::ObservationUpdate>(&msg)) {
    if (obs->has_still()) return "still:" + obs->still().camera();
    if (obs->has_proprio()) return "proprio:" + obs->proprio().part();
    return "obs";
  }
  if (std::holds_alternative<v0::HeartbeatPing>(msg)) return "ping";
  if (std::holds_alternative<v0::NegotiateRequest>(msg)) return "negotiate";
  if (std::holds_alternative<v0::ClaimEpisodeRequest>(msg)) return "claim";
  if (std::holds_alternative<v0::HandoffLeaseRequest>(msg)) return "handoff";
  return "reset";
}

inline std::vector<std::string> event_labels(std::int64_t from, std::int64_t to) {
  std::vector<std::string> out;
  for (std::int64_t i = from; i < to; ++i) out.push_back("event:" + std::to_string(i));
  return out;
}

}  // namespace ostrel::controlplane::test

#endif  // OSTREL_CONTROLPLANE_TESTS_MESSAGES_H_
