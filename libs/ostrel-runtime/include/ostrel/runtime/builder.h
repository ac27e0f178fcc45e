// SessionBuilder: collects what a session needs and turns it into a running
// Session.
//
// build() validates the robot declaration against the wired verbs, creates
// the recording directory and opens its manifest, anchors the session clock,
// makes the session's configuration, shared objects and channels, and starts
// the session's threads in this order:
//
//   "ostrel-verbs"          verb dispatch
//   control-plane client    only with a transport
//   "ostrel-reducer"
//   "ostrel-verb-outcomes"
//   "ostrel-bypass-pump"
//   "ostrel-reset-hooks"
//   "ostrel-media-intake"   only with a media plane
//   "ostrel-media-uplink"   only when a camera has an uplink (every camera
//                           with a media plane; with a transport, those
//                           declaring stills); when the only work is
//                           recording frames, it starts instead with the
//                           first Session::record_camera
//   "ostrel-plane-pump"     only with a transport
//   "ostrel-tripwire"       only with at least one tripwire
//
// A build that fails after threads have started stops and joins them before
// it returns the error.
//
// The register request a control-plane client sends first is built in every
// session, wired or not (Session::register_request).
//
// Thread safety: a builder is used by one thread. build() may block briefly
// (it starts threads and creates files).
#ifndef OSTREL_RUNTIME_BUILDER_H_
#define OSTREL_RUNTIME_BUILDER_H_

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/controlplane/transport.h"
#include "ostrel/fsm/config.h"
#include "ostrel/media/interface.h"
#include "ostrel/runtime/control.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/session.h"
#include "ostrel/tripwire/tripwire.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::media {
class LoopbackFarEnd;
}  // namespace ostrel::media

namespace ostrel::runtime {

class SessionBuilder {
 public:
  // The client id of the local lease holder in every session.
  static constexpr const char* kClientId = "customer-loop";
  // What ClientInfo reports; the version is also the module's __version__.
  static constexpr const char* kImplementation = "ostrel-core";
  static constexpr const char* kVersion = OSTREL_VERSION;

  // HoldFirst handoff, advisory lease enforcement, blocking reset
  // verification, no verbs, robot, tripwires, recording, resets, transport
  // or media; clutch claims by a SITE_OPERATOR named "teleop-clutch".
  explicit SessionBuilder(std::string project) : project_(std::move(project)) {}

  SessionBuilder& robot(v0::RobotDescription robot) {
    robot_ = std::move(robot);
    return *this;
  }
  SessionBuilder& control(ControlRegistry registry) {
    control_ = std::move(registry);
    return *this;
  }
  SessionBuilder& recording_dir(std::filesystem::path dir) {
    recording_dir_ = std::move(dir);
    return *this;
  }
  SessionBuilder& transport(std::shared_ptr<controlplane::ControlTransport> transport) {
    transport_ = std::move(transport);
    return *this;
  }
  SessionBuilder& media(std::shared_ptr<media::MediaPlane> media) {
    media_ = std::move(media);
    loopback_.reset();
    return *this;
  }
  // The control plane at `url` over gRPC (ostrel/controlplane/grpc.h), with
  // `token` as the bearer token. The URL is checked now
  // (controlplane::build_endpoint): InvalidEndpoint wires nothing, since the
  // connection thread could only leave the session offline.
  std::expected<void, controlplane::PlaneError> grpc_control_plane(std::string_view url,
                                                                   std::optional<std::string> token);
  // The in-process loopback media plane (ostrel/media/loopback.h), for
  // tests and trying things out; SessionTesting::loopback reaches its far
  // end.
  SessionBuilder& loopback_media();
  SessionBuilder& pre_reset(ResetSpec spec) {
    pre_reset_ = std::move(spec);
    return *this;
  }
  SessionBuilder& post_reset(ResetSpec spec) {
    post_reset_ = std::move(spec);
    return *this;
  }
  SessionBuilder& handoff(fsm::HandoffPolicy handoff) {
    handoff_ = handoff;
    return *this;
  }
  SessionBuilder& lease_enforcement(v0::LeaseEnforcement enforcement) {
    lease_enforcement_ = enforcement;
    return *this;
  }
  // Episodes opened by the session handle verify their pre-reset
  // OPTIMISTIC_ASYNC (else BLOCKING).
  SessionBuilder& optimistic_reset_verification(bool optimistic) {
    optimistic_reset_verification_ = optimistic;
    return *this;
  }
  SessionBuilder& tripwires(std::vector<tripwire::Tripwire> tripwires) {
    tripwires_ = std::move(tripwires);
    return *this;
  }
  SessionBuilder& clutch_source_name(std::string name) {
    clutch_source_name_ = std::move(name);
    return *this;
  }
  SessionBuilder& clutch_actor_kind(types::ActorKind kind) {
    clutch_actor_kind_ = kind;
    return *this;
  }

  // Builds and starts the session. It takes the verbs, tripwires and
  // declarations over: build a builder once.
  std::expected<Session, RuntimeError> build();

 private:
  // The state machine's configuration for this builder's options.
  fsm::SessionConfig session_config(const types::RobotDescription& robot, const std::string& session_id) const;

  std::string project_;
  fsm::HandoffPolicy handoff_{fsm::HandoffKind::HoldFirst, 0};
  ControlRegistry control_;
  std::optional<v0::RobotDescription> robot_;
  std::vector<tripwire::Tripwire> tripwires_;
  std::string clutch_source_name_ = "teleop-clutch";
  types::ActorKind clutch_actor_kind_ = types::ActorKind::SiteOperator;
  std::optional<std::filesystem::path> recording_dir_;
  std::optional<ResetSpec> pre_reset_;
  std::optional<ResetSpec> post_reset_;
  std::shared_ptr<controlplane::ControlTransport> transport_;
  std::shared_ptr<media::MediaPlane> media_;
  // The far end of a loopback media_, handed to the session.
  std::shared_ptr<media::LoopbackFarEnd> loopback_;
  v0::LeaseEnforcement lease_enforcement_ = v0::LEASE_ENFORCEMENT_ADVISORY;
  bool optimistic_reset_verification_ = false;
};

// The operating-system name ClientInfo.platform reports ("linux", "macos",
// "windows", ...).
const char* platform_name();

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_BUILDER_H_
