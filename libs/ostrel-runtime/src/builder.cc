#include "ostrel/runtime/builder.h"

#include <system_error>
#include <utility>
#include <variant>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/gate/jitter.h"
#include "ostrel/ingest/clock.h"
#include "ostrel/runtime/camera_uplink.h"
#include "ostrel/runtime/intake.h"
#include "ostrel/runtime/media_intake.h"
#include "ostrel/runtime/plane_pump.h"
#include "ostrel/runtime/plane_sink.h"
#include "ostrel/runtime/pumps.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/runtime/tripwire_adapters.h"
#include "ostrel/sidecar/builder.h"
#include "ostrel/sidecar/json.h"
#include "ostrel/sidecar/writer.h"
#include "ostrel/types/space.h"
#include "session_core.h"

namespace ostrel::runtime {

namespace {

constexpr std::int64_t kPlayoutDelayNs = 20'000'000;
constexpr std::chrono::nanoseconds kTripwirePeriod{10'000'000};

constexpr RuntimeError::MissingVerb kMissingHold{"handoff HOLD_FIRST", "hold", "choose a different handoff policy"};
constexpr RuntimeError::MissingVerb kMissingSend{
    "a wired media plane or a registered `hold` verb (bypass/intervention dispatch)", "send", "remove that wiring"};

bool is_remote(const std::optional<ResetSpec>& spec) {
  return spec.has_value() && std::holds_alternative<RemoteReset>(*spec);
}

// The verb a live engage path needs and the registry lacks, if any: hold
// (then send) for an Immediate handoff over a delta space, hold for
// HoldFirst, send otherwise.
std::optional<RuntimeError::MissingVerb> missing_verb(const fsm::HandoffPolicy& handoff, bool contains_delta,
                                                      const ControlRegistry& control) {
  const bool needs_hold = handoff.kind == fsm::HandoffKind::HoldFirst ||
                          (handoff.kind == fsm::HandoffKind::Immediate && contains_delta);
  const bool needs_send = handoff.kind != fsm::HandoffKind::HoldFirst;
  if (needs_hold && !control.hold) return kMissingHold;
  if (needs_send && !control.send) return kMissingSend;
  return std::nullopt;
}

}  // namespace

const char* platform_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::expected<Session, RuntimeError> SessionBuilder::build() {
  // 1. The declaration.
  if (!robot_) return std::unexpected(RuntimeError::MissingRobot{});
  const v0::RobotDescription& robot_pb = *robot_;
  auto robot = types::RobotDescription::from_pb(robot_pb);
  if (!robot) return std::unexpected(RuntimeError::InvalidDeclaration{robot.error()});
  const types::ActionSpace& space = robot->action_space;

  // 2. The recording directory and its manifest.
  std::optional<sidecar::ManifestWriter> manifest;
  if (recording_dir_) {
    // The system would read the path only up to a NUL and create that
    // directory instead.
    if (recording_dir_->native().find('\0') != std::string::npos) {
      return std::unexpected(RuntimeError::RecordingDir{recording_dir_->string(), "the path contains a NUL character"});
    }
    std::error_code ec;
    std::filesystem::create_directories(*recording_dir_, ec);  // 0777 before the umask
    if (ec) return std::unexpected(RuntimeError::RecordingDir{recording_dir_->string(), ec.message()});
    auto opened = sidecar::ManifestWriter::open(*recording_dir_);
    if (!opened) return std::unexpected(RuntimeError::RecordingDir{recording_dir_->string(), opened.error().message()});
    manifest.emplace(std::move(*opened));
  }

  // 3. Cameras. A camera gets an uplink when a media plane is wired, or when
  // a control plane is and the camera declares stills.
  std::map<std::string, detail::CameraInfo, std::less<>> cameras;
  std::vector<std::shared_ptr<CameraUplink>> uplinks;
  bool any_stills = false;
  for (const v0::CameraDescription& camera : robot_pb.cameras()) {
    const bool stills = camera.stream().has_still_fps() && camera.stream().still_fps() > 0;
    any_stills = any_stills || stills;
    std::shared_ptr<CameraUplink> uplink;
    if (media_ != nullptr || (transport_ && stills)) {
      auto built = build_camera_uplink(camera, media_ != nullptr);
      if (!built) return std::unexpected(std::move(built.error()));
      uplink = std::move(*built);
      uplinks.push_back(uplink);
    }
    cameras[camera.name()] = {camera.width(), camera.height(), std::move(uplink)};
  }

  // 4. Verb requirements. A session that wires nothing that drives the robot
  // is monitor-only: it builds, and remembers what an agent run would lack.
  std::optional<std::string_view> monitor_missing;
  const std::optional<RuntimeError::MissingVerb> missing = missing_verb(handoff_, space.contains_delta(), control_);
  if (!control_.send && !control_.hold && !media_) {
    if (missing) monitor_missing = missing->verb;
  } else if (missing) {
    return std::unexpected(*missing);
  }

  // 5. The session clock.
  auto captured = ingest::SessionClock::capture();
  if (!captured) return std::unexpected(RuntimeError::Fatal{captured.error().message()});
  auto clock = std::make_shared<const ingest::SessionClock>(*captured);

  // 6. Identity and configuration.
  std::string session_id = types::UuidMaker().next_hyphenated();
  fsm::SessionConfig config =
      fsm::SessionConfig::minimal(kClientId, handoff_.kind, handoff_.param, lease_enforcement_);
  config.session_id = types::SharedStr(session_id);
  config.robot_id = robot->robot_id.empty() ? types::SharedStr(robot->name) : robot->robot_id;
  config.cell_id = robot->cell_id.empty() ? types::SharedStr("cell") : robot->cell_id;
  config.grants = robot->grants;
  config.contains_delta = space.contains_delta();
  config.clutch_source_name = types::SharedStr(clutch_source_name_);
  config.clutch_actor_kind = clutch_actor_kind_;

  // 7. The gate's shared state.
  gate::GateShared::Created gate =
      gate::GateShared::create(gate::PassthroughPlan{}, kPlayoutDelayNs, gate::keeps_queue_on_new_chunk(space.replan));

  // 8. Verb dispatch ("ostrel-verbs").
  auto [outcome_tx, outcome_rx] = ingest::make_channel<VerbOutcome>();
  std::shared_ptr<VerbDispatch> verbs = VerbDispatch::spawn(std::move(control_), clock, std::move(outcome_tx));

  // 9. Feature flags.
  std::vector<std::string_view> flags = {controlplane::flags::kCore, controlplane::flags::kReset,
                                         controlplane::flags::kPlaneAcks, controlplane::flags::kAgent};
  if (post_reset_) flags.push_back(controlplane::flags::kResetPhases);
  if (is_remote(pre_reset_) || is_remote(post_reset_)) flags.push_back(controlplane::flags::kResetRemote);
  if (any_stills) flags.push_back(controlplane::flags::kObsStills);
  if (space.composite() != nullptr) flags.push_back(controlplane::flags::kParts);

  // 10. The register request, and the control-plane client when wired.
  v0::RegisterRequest reg;
  reg.set_project(project_);
  reg.mutable_client()->set_implementation(kImplementation);
  reg.mutable_client()->set_version(kVersion);
  reg.mutable_client()->set_platform(platform_name());
  *reg.mutable_robot() = robot_pb;
  *reg.mutable_clock_anchor() = clock->anchor_pb();
  for (std::string_view flag : flags) reg.add_feature_flags(std::string(flag));
  reg.set_session_nonce(session_id);
  std::shared_ptr<controlplane::ControlPlaneClient> client;
  if (transport_) client = controlplane::ControlPlaneClient::spawn(transport_, controlplane::ClientConfig::create(reg));

  // 11, 12. The mirror, the channels and the shared cells.
  auto mirror = std::make_shared<Mirror>();
  auto [inputs_tx, inputs_rx] = ingest::make_channel<Injected>();
  auto [proprio_tx, proprio_rx] = ingest::make_channel<ProprioReport>();
  auto [dispatched_tx, dispatched_rx] = ingest::make_channel<DispatchedAction>();
  auto record_handoff = std::make_shared<RecordHandoff>();
  auto task = std::make_shared<TaskCell>();
  auto obs_slot = std::make_shared<ObsSlot>();
  std::string digest = sidecar::robot_description_digest(robot_pb);
  // Each MCAP file carries the declaration; one that cannot be written as
  // JSON (it was read from JSON) only leaves it out.
  auto robot_json = sidecar::message_to_json("ostrel.v0.RobotDescription", robot_pb);

  auto core = std::make_shared<detail::SessionCore>(inputs_tx, std::move(proprio_tx));
  core->session_id = std::move(session_id);
  core->register_request = std::move(reg);
  core->clock = clock;
  core->mirror = mirror;
  core->gate = gate.shared;
  core->record_handoff = record_handoff;
  core->task = task;
  core->resets = std::make_shared<ResetDeclarations>(pre_reset_, post_reset_);
  core->pending_pre_reset = std::make_shared<PendingPreReset>();
  core->optimistic_verification = optimistic_reset_verification_;
  core->space = space;
  if (const types::Composite* composite = space.composite()) {
    for (const types::CompositePart& part : composite->parts) core->part_names.push_back(part.name.str());
  }
  core->cameras = std::move(cameras);
  core->verbs = verbs;
  core->chunk_intake = std::make_shared<ChunkIntake>();
  core->stream_intake = std::make_shared<StreamIntakeProducer>(std::move(gate.intake));
  core->missing_verb = monitor_missing;
  core->client = client;

  // 13. The reducer ("ostrel-reducer").
  auto reducer = std::make_unique<Reducer>(ReducerParts{
      .config = std::move(config),
      .space = space,
      .recording_dir = recording_dir_,
      .manifest = std::move(manifest),
      .project = project_,
      .robot_description_digest = std::move(digest),
      .robot_json = robot_json ? std::move(*robot_json) : std::string(),
      .post_reset_spec = post_reset_,
      .clock = clock,
      .anchor = {clock->anchor_monotonic_ns(), clock->anchor_unix_ns()},
      .gate = gate.shared,
      .verbs = verbs,
      .mirror = mirror,
      .client = client ? std::make_shared<ClientPlaneSink>(client) : nullptr,
      .task = task,
      .record_handoff = record_handoff,
      .obs_slot = obs_slot,
      .proprio_rx = std::move(proprio_rx),
      .dispatched_rx = std::move(dispatched_rx),
      .inputs = inputs_tx,
      .token_seed = std::nullopt,
  });
  core->adopt(spawn_reducer(std::move(reducer), std::move(inputs_rx)));

  // 14. The pumps, in order. From here a failure stops what was started.
  const auto fail = [&](RuntimeError error) -> std::expected<Session, RuntimeError> {
    core->shutdown();
    return std::unexpected(std::move(error));
  };
  core->adopt(spawn_verb_outcome_pump(std::move(outcome_rx), inputs_tx));
  auto bypass = spawn_bypass_pump(BypassPump(BypassPumpParts{.clock = clock,
                                                             .mirror = mirror,
                                                             .gate = gate.shared,
                                                             .verbs = verbs,
                                                             .inputs = inputs_tx,
                                                             .dispatched = std::move(dispatched_tx),
                                                             .width = space.dims().value_or(0)}));
  if (!bypass) return fail(bypass.error());
  core->adopt(std::move(*bypass));
  auto resets = spawn_reset_pump(ResetPump(ResetPumpParts{.clock = clock,
                                                          .mirror = mirror,
                                                          .inputs = inputs_tx,
                                                          .task = task,
                                                          .resets = core->resets,
                                                          .pending_pre_reset = core->pending_pre_reset}));
  if (!resets) return fail(resets.error());
  core->adopt(std::move(*resets));
  if (media_) {
    auto intake = MediaIntake::open(*media_, MediaIntakeParts{.clock = clock,
                                                              .mirror = mirror,
                                                              .intake = core->stream_intake,
                                                              .inputs = inputs_tx,
                                                              .width = space.dims(),
                                                              .gripper = space.gripper});
    if (!intake) return fail(RuntimeError::Media{std::move(intake.error())});
    auto started = spawn_media_intake(std::move(*intake));
    if (!started) return fail(started.error());
    core->adopt(std::move(*started));
  }
  if (!uplinks.empty()) {
    auto started = spawn_media_uplink(
        MediaUplinkParts{.cameras = std::move(uplinks), .mirror = mirror, .media = media_, .client = client});
    if (!started) return fail(started.error());
    core->adopt(std::move(*started));
  }
  if (client) {
    auto plane = spawn_plane_pump(PlanePump(PlanePumpParts{.clock = clock,
                                                           .mirror = mirror,
                                                           .client = client,
                                                           .inputs = inputs_tx,
                                                           .chunk_intake = core->chunk_intake,
                                                           .stream_intake = core->stream_intake,
                                                           .space = space,
                                                           .id_seed = std::nullopt}));
    if (!plane) return fail(plane.error());
    core->adopt(std::move(*plane));
  }
  if (!tripwires_.empty()) {
    auto evaluator = tripwire::spawn_evaluator(std::move(tripwires_), clock, std::make_unique<SlotObsSource>(obs_slot),
                                               std::make_unique<VerbTripwireSink>(verbs), kTripwirePeriod,
                                               core->tripwire_token);
    if (!evaluator) return fail(RuntimeError::Fatal{evaluator.error().message()});
    core->adopt(std::move(*evaluator));
  }

  // 15.
  return Session(std::move(core));
}

}  // namespace ostrel::runtime
