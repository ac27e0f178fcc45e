/*
 * Builds a running session from the builder's settings. build first does every check that can fail
 * without side effects: it reads the declaration, opens the recording directory, wires the cameras
 * and checks the verbs. It then captures the session clock, creates the four channels and fills a
 * SessionCore. Next it spawns verb dispatch and the optional control-plane client, which the
 * reducer and the pumps copy from the core. Last it starts the reducer and the pumps, each adopted
 * by the core. If a pump fails to start, the core is shut down so that threads already running end
 * with it.
 */
#include "ostrel/runtime/builder.h"

#include <system_error>
#include <utility>
#include <variant>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/endpoint.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/controlplane/grpc.h"
#include "ostrel/gate/jitter.h"
#include "ostrel/ingest/clock.h"
#include "ostrel/media/loopback.h"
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

// 20 ms, passed to the gate as its playout delay.
constexpr std::int64_t kPlayoutDelayNs = 20'000'000;
// 10 ms, passed to the tripwire evaluator as its period.
constexpr std::chrono::nanoseconds kTripwirePeriod{10'000'000};

// The second string is the verb name that check_verbs reports for a monitor-only session.
constexpr RuntimeError::MissingVerb kMissingHold{"handoff HOLD_FIRST", "hold", "choose a different handoff policy"};
constexpr RuntimeError::MissingVerb kMissingSend{
    "a wired media plane or a registered `hold` verb (bypass/intervention dispatch)", "send", "remove that wiring"};

// True only when a spec is present and holds RemoteReset; either reset phase being remote adds the
// reset-remote feature flag.
bool is_remote(const std::optional<ResetSpec>& spec) {
  return spec.has_value() && std::holds_alternative<RemoteReset>(*spec);
}

// The verb a live engage path needs and the registry lacks, if any: hold
// (then send) for an Immediate handoff over a delta space, hold for
// HoldFirst, send otherwise.
std::optional<RuntimeError::MissingVerb> missing_verb(const fsm::HandoffPolicy& handoff, bool contains_delta,
                                                      const ControlRegistry& control) {
  // HoldFirst needs hold only. Immediate over a space with a delta part needs hold and send.
  // Immediate without a delta part, and any other kind, need send only. Hold is checked first, so
  // a session lacking both reports hold.
  const bool needs_hold = handoff.kind == fsm::HandoffKind::HoldFirst ||
                          (handoff.kind == fsm::HandoffKind::Immediate && contains_delta);
  const bool needs_send = handoff.kind != fsm::HandoffKind::HoldFirst;
  if (needs_hold && !control.hold) return kMissingHold;
  if (needs_send && !control.send) return kMissingSend;
  return std::nullopt;
}// The declaration's domain form, beside the message it was read from.
// pb is a reference to the caller's message, so the message must outlive the Declaration (in build
// it is the builder's own robot_).
struct Declaration {
  const v0::RobotDescription& pb;
  types::RobotDescription robot;
  const types::ActionSpace& space() const { return robot.action_space; }
};

// No message gives MissingRobot. A message that does not convert to the domain form gives
// InvalidDeclaration, carrying the conversion error.
std::expected<Declaration, RuntimeError> read_declaration(const std::optional<v0::RobotDescription>& robot_pb) {
  if (!robot_pb) return std::unexpected(RuntimeError::MissingRobot{});
  auto robot = types::RobotDescription::from_pb(*robot_pb);
  if (!robot) return std::unexpected(RuntimeError::InvalidDeclaration{robot.error()});
  return Declaration{*robot_pb, std::move(*robot)};
}

// Creates the recording directory and opens its manifest; nothing without a
// directory.
std::expected<std::optional<sidecar::ManifestWriter>, RuntimeError> open_recording(
    const std::optional<std::filesystem::path>& dir) {
  // Without a directory the session does not record: there is no manifest, and this still counts
  // as success.
  if (!dir) return std::nullopt;
  // The system would read the path only up to a NUL and create that
  // directory instead.
  if (dir->native().find('\0') != std::string::npos) {
    return std::unexpected(RuntimeError::RecordingDir{dir->string(), "the path contains a NUL character"});
  }
  // The error_code overload reports failure here instead of throwing. A directory that already
  // exists is not an error.
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // 0777 before the umask
  if (ec) return std::unexpected(RuntimeError::RecordingDir{dir->string(), ec.message()});
  auto opened = sidecar::ManifestWriter::open(*dir);
  if (!opened) return std::unexpected(RuntimeError::RecordingDir{dir->string(), opened.error().message()});
  return std::optional(std::move(*opened));
}

// The cameras' uplinks and frame recording.
struct Cameras {
  // Shared by every camera's recorder, the uplink parts and the reducer's recorder.
  std::shared_ptr<FrameRecording> frames;  // null: no camera can be recorded
  // One entry per declared camera. A camera without an uplink has a null uplink in its entry.
  std::map<std::string, detail::CameraInfo, std::less<>> info;
  std::vector<std::shared_ptr<CameraUplink>> uplinks;
  bool any_stills = false;
  // Whether the uplink thread has work from the start; otherwise it starts
  // with the first recorded camera.
  bool uplink_busy = false;
};

// A camera gets an uplink when a media plane is wired, or when a control
// plane is and the camera declares stills, or when the session records (its
// frames may be recorded into the episode files).
std::expected<Cameras, RuntimeError> wire_cameras(const v0::RobotDescription& robot, bool recording, bool media,
                                                  bool transport) {
  Cameras out;
  // Frame recording exists only when the session records and declares at least one camera.
  // Otherwise every recorder below is null.
  if (recording && robot.cameras_size() > 0) {
    std::vector<FrameRecording::Camera> recordable;
    for (const v0::CameraDescription& camera : robot.cameras()) {
      recordable.push_back({camera.name(), camera.has_frame_id() ? camera.frame_id() : std::string()});
    }
    out.frames = std::make_shared<FrameRecording>(recordable);
  }
  for (const v0::CameraDescription& camera : robot.cameras()) {
    // A still_fps field that is absent, zero or negative declares no stills.
    const bool stills = camera.stream().has_still_fps() && camera.stream().still_fps() > 0;
    out.any_stills = out.any_stills || stills;
    // A camera is carried when a media plane is wired, or when only a control plane is wired and
    // the camera has stills. For example, with transport but no media, a camera with still_fps 2
    // is carried and one without stills is not.
    const bool carried = media || (transport && stills);
    std::shared_ptr<CameraRecorder> recorder = out.frames ? FrameRecording::recorder(out.frames, camera.name()) : nullptr;
    std::shared_ptr<CameraUplink> uplink;
    // A camera that is neither carried nor recorded gets no uplink at all.
    if (carried || recorder) {
      // Stills are wired whenever media or transport is, so build_camera_uplink keeps the declared
      // still rate in both cases.
      auto built = build_camera_uplink(camera, media, media || transport, std::move(recorder));
      // An invalid uplink fps or an unsupported encoding fails the whole build.
      if (!built) return std::unexpected(std::move(built.error()));
      uplink = std::move(*built);
      out.uplinks.push_back(uplink);
    }
    // A recorded-only camera leaves this false, so the uplink thread can stay dormant until
    // recording starts.
    out.uplink_busy = out.uplink_busy || carried;
    out.info[camera.name()] = {camera.width(), camera.height(), std::move(uplink)};
  }
  return out;
}

// A session that wires nothing that drives the robot is monitor-only: it
// builds, and remembers (the result) what an agent run would lack. Any other
// session must have the verbs its engage path needs.
std::expected<std::optional<std::string_view>, RuntimeError> check_verbs(const fsm::HandoffPolicy& handoff,
                                                                         const types::ActionSpace& space,
                                                                         const ControlRegistry& control, bool media) {
  // No missing verb means the session is fine whatever else is wired.
  const std::optional<RuntimeError::MissingVerb> missing = missing_verb(handoff, space.contains_delta(), control);
  if (!missing) return std::nullopt;
  // Monitor-only case: neither send nor hold is registered and no media plane drives the robot, so
  // the build continues and the missing verb name is kept for later. For example, HoldFirst with
  // an empty registry and no media records "hold". With send registered but hold missing, the
  // build fails instead.
  if (!control.send && !control.hold && !media) return std::optional(missing->verb);
  return std::unexpected(*missing);
}

std::vector<std::string_view> feature_flags(const types::ActionSpace& space, bool any_stills,
                                           const std::optional<ResetSpec>& pre_reset,
                                           const std::optional<ResetSpec>& post_reset) {
  // These four flags are always announced. The flags below depend on the declaration and the reset
  // specs.
  std::vector<std::string_view> flags = {controlplane::flags::kCore, controlplane::flags::kReset,
                                         controlplane::flags::kPlaneAcks, controlplane::flags::kAgent};
  // Any post-episode reset announces reset phases.
  if (post_reset) flags.push_back(controlplane::flags::kResetPhases);
  if (is_remote(pre_reset) || is_remote(post_reset)) flags.push_back(controlplane::flags::kResetRemote);
  // Stills are announced when any camera declares them, even if no control plane will carry them.
  if (any_stills) flags.push_back(controlplane::flags::kObsStills);
  // Parts are announced only for a composite action space.
  if (space.composite() != nullptr) flags.push_back(controlplane::flags::kParts);
  return flags;
}

// What a control-plane client sends first; built for every session, wired or
// not.
v0::RegisterRequest register_request(const std::string& project, const v0::RobotDescription& robot,
                                     const ingest::SessionClock& clock, const std::string& session_id,
                                     const std::vector<std::string_view>& flags) {
  // The session id doubles as the session nonce. The clock anchor lets the plane map session time.
  v0::RegisterRequest reg;
  reg.set_project(project);
  reg.mutable_client()->set_implementation(SessionBuilder::kImplementation);
  reg.mutable_client()->set_version(SessionBuilder::kVersion);
  // The platform string is fixed when compiled, by platform_name below.
  reg.mutable_client()->set_platform(platform_name());
  *reg.mutable_robot() = robot;
  *reg.mutable_clock_anchor() = clock.anchor_pb();
  for (std::string_view flag : flags) reg.add_feature_flags(std::string(flag));
  reg.set_session_nonce(session_id);
  return reg;
}

// The session core's own shared objects: the mirror, the gate and its
// intakes, the cells the handles and pumps share. The ticks publish their
// observations only for tripwires.
void fill_core(detail::SessionCore& core, const types::ActionSpace& space,
               std::map<std::string, detail::CameraInfo, std::less<>> cameras,
               std::optional<std::string_view> missing_verb, bool tripwires) {
  // The plan is passthrough, with the 20 ms delay. The space's replan setting decides whether a
  // new chunk keeps the queued actions. The last flag makes the gate publish its observations only
  // when tripwires will read them.
  gate::GateShared::Created gate = gate::GateShared::create(
      gate::PassthroughPlan{}, kPlayoutDelayNs, gate::keeps_queue_on_new_chunk(space.replan), tripwires);
  core.mirror = std::make_shared<Mirror>();
  core.gate = gate.shared;
  core.chunk_intake = std::make_shared<ChunkIntake>();
  // The gate's intake end is moved into the producer, so the gate is created exactly once per
  // core.
  core.stream_intake = std::make_shared<StreamIntakeProducer>(std::move(gate.intake));
  core.record_handoff = std::make_shared<RecordHandoff>();
  core.task = std::make_shared<TaskCell>();
  core.pending_pre_reset = std::make_shared<PendingPreReset>();
  core.space = space;
  // Part names follow the composite's declared order. They stay empty for a non-composite space.
  if (const types::Composite* composite = space.composite()) {
    for (const types::CompositePart& part : composite->parts) core.part_names.push_back(part.name.str());
  }
  core.cameras = std::move(cameras);
  // Empty unless the session is monitor-only and lacks a verb.
  core.missing_verb = missing_verb;
}

// What the reducer is built from beyond the shared objects the session core
// holds.
struct ReducerSetup {
  fsm::SessionConfig config;
  const v0::RobotDescription& robot;
  std::optional<std::filesystem::path> recording_dir;
  std::optional<sidecar::ManifestWriter> manifest;
  std::string project;
  std::optional<ResetSpec> post_reset;
  std::shared_ptr<FrameRecording> frames;
  ingest::Receiver<ProprioReport> proprio_rx;
  ingest::Receiver<DispatchedAction> dispatched_rx;
};

// Reads core.verbs, core.clock and the client from the core, so build must spawn the verb dispatch
// and the client before calling this.
std::unique_ptr<Reducer> make_reducer(detail::SessionCore& core, ReducerSetup setup) {
  // Each MCAP file carries the declaration; one that cannot be written as
  // JSON (it was read from JSON) only leaves it out.
  auto robot_json = sidecar::message_to_json("ostrel.v0.RobotDescription", setup.robot);
  // Without a control plane the reducer gets no client sink.
  const auto client = core.plane_client();
  return std::make_unique<Reducer>(
      ReducerParts{
          .config = std::move(setup.config),
          .space = core.space,
          .post_reset_spec = std::move(setup.post_reset),
          .clock = core.clock,
          .gate = core.gate,
          .verbs = core.verbs,
          .mirror = core.mirror,
          .client = client ? std::make_shared<ClientPlaneSink>(client) : nullptr,
          .inputs = core.inputs,
          .token_seed = std::nullopt,
      },
      RecorderParts{
          .space = core.space,
          .recording_dir = std::move(setup.recording_dir),
          .manifest = std::move(setup.manifest),
          .project = std::move(setup.project),
          .robot_description_digest = sidecar::robot_description_digest(setup.robot),
          .robot_json = robot_json ? std::move(*robot_json) : std::string(),
          .clock = core.clock,
          .anchor = {core.clock->anchor_monotonic_ns(), core.clock->anchor_unix_ns()},
          .task = core.task,
          .record_handoff = core.record_handoff,
          .proprio_rx = std::move(setup.proprio_rx),
          .dispatched_rx = std::move(setup.dispatched_rx),
          .frames = std::move(setup.frames),
      });
}

// What the pumps are started with beyond the session core.
struct PumpSetup {
  ingest::Receiver<VerbOutcome> outcomes_rx;
  ingest::Sender<DispatchedAction> dispatched;
  std::shared_ptr<media::MediaPlane> media;
  Cameras cameras;
  std::vector<tripwire::Tripwire> tripwires;
};

// Adds a started thread to those the core joins, or passes the failure on.
std::expected<void, RuntimeError> adopt(detail::SessionCore& core, std::expected<std::thread, RuntimeError> started) {
  // A failed spawn adopts nothing and passes its error through unchanged.
  if (!started) return std::unexpected(std::move(started.error()));
  core.adopt(std::move(*started));
  return {};
}

// "ostrel-media-intake" with a media plane, and "ostrel-media-uplink" when a
// camera has an uplink with work from the start (else it stays dormant until
// the first recorded camera).
std::expected<void, RuntimeError> start_media(detail::SessionCore& core, PumpSetup& setup) {
  // Opening the intake can fail on the media plane, which fails the build as a Media error.
  if (setup.media) {
    auto intake = MediaIntake::open(*setup.media, MediaIntakeParts{.clock = core.clock,
                                                                   .mirror = core.mirror,
                                                                   .intake = core.stream_intake,
                                                                   .inputs = core.inputs,
                                                                   .width = core.space.dims(),
                                                                   .gripper = core.space.gripper});
    if (!intake) return std::unexpected(RuntimeError::Media{std::move(intake.error())});
    if (auto r = adopt(core, spawn_media_intake(std::move(*intake))); !r) return r;
  }
  if (!setup.cameras.uplinks.empty()) {
    // The uplinks are moved out of setup, so start_media runs at most once per PumpSetup.
    MediaUplinkParts parts{.cameras = std::move(setup.cameras.uplinks),
                           .mirror = core.mirror,
                           .media = setup.media,
                           .client = core.plane_client(),
                           .frames = setup.cameras.frames};
    // A dormant uplink is parked under threads_mu rather than spawned. Per the Cameras note, it
    // starts with the first recorded camera.
    if (!setup.cameras.uplink_busy) {
      types::MutexLock lock(core.threads_mu);
      core.dormant_uplink.emplace(std::move(parts));
    } else if (auto r = adopt(core, spawn_media_uplink(std::move(parts))); !r) {
      return r;
    }
  }
  return {};
}

// Starts the pumps in the order builder.h lists, each adopted by the core.
// On failure the threads already started stay adopted: the caller shuts the
// core down.
std::expected<void, RuntimeError> start_pumps(detail::SessionCore& core, PumpSetup setup) {
  // This spawn returns a plain thread (per verbs.h it stops the process when it fails), so it
  // needs no adopt check.
  core.adopt(spawn_verb_outcome_pump(std::move(setup.outcomes_rx), core.inputs));
  BypassPumpParts bypass{.clock = core.clock,
                         .mirror = core.mirror,
                         .gate = core.gate,
                         .verbs = core.verbs,
                         .inputs = core.inputs,
                         .dispatched = std::move(setup.dispatched),
                         .width = core.space.dims().value_or(0)};
  if (auto r = adopt(core, spawn_bypass_pump(BypassPump(std::move(bypass)))); !r) return r;
  ResetPumpParts resets{.clock = core.clock,
                        .mirror = core.mirror,
                        .inputs = core.inputs,
                        .task = core.task,
                        .resets = core.resets,
                        .pending_pre_reset = core.pending_pre_reset};
  if (auto r = adopt(core, spawn_reset_pump(ResetPump(std::move(resets)))); !r) return r;
  if (auto r = start_media(core, setup); !r) return r;
  // The plane pump runs only when a control-plane client was created in build.
  if (auto client = core.plane_client()) {
    PlanePumpParts plane{.clock = core.clock,
                         .mirror = core.mirror,
                         .client = std::move(client),
                         .inputs = core.inputs,
                         .chunk_intake = core.chunk_intake,
                         .stream_intake = core.stream_intake,
                         .space = core.space,
                         .id_seed = std::nullopt};
    if (auto r = adopt(core, spawn_plane_pump(PlanePump(std::move(plane)))); !r) return r;
  }
  if (!setup.tripwires.empty()) {
    // The sink turns tripwire trips into verb requests on the shared dispatch. The evaluator takes
    // the core's tripwire token.
    auto evaluator =
        tripwire::spawn_evaluator(std::move(setup.tripwires), core.clock, std::make_unique<GateObsSource>(core.gate),
                                  std::make_unique<VerbTripwireSink>(core.verbs), kTripwirePeriod, core.tripwire_token);
    // A failed evaluator start becomes Fatal with its message. Threads already started stay
    // adopted for the caller's shutdown.
    if (!evaluator) return std::unexpected(RuntimeError::Fatal{evaluator.error().message()});
    core.adopt(std::move(*evaluator));
  }
  return {};
}

}  // namespace

// Picked when compiled. Any platform not listed reports "unknown".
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

std::expected<void, controlplane::PlaneError> SessionBuilder::grpc_control_plane(std::string_view url,
                                                                                 std::optional<std::string> token) {
  // The URL is validated before anything is stored. On failure, transport_ keeps whatever was set
  // before.
  if (auto endpoint = controlplane::build_endpoint(url); !endpoint) return std::unexpected(endpoint.error());
  // Only the transport is stored here. build creates the client that registers with it.
  transport_ = controlplane::connect(controlplane::GrpcConfig{std::string(url), std::move(token)});
  return {};
}

SessionBuilder& SessionBuilder::loopback_media() {
  // The plane side becomes the session's media plane. The far end is kept for the core, so both
  // ends of the loop stay reachable.
  media::LoopbackPair pair = media::LoopbackMedia::create();
  media_ = std::move(pair.plane);
  loopback_ = std::make_shared<media::LoopbackFarEnd>(std::move(pair.far_end));
  return *this;
}

std::expected<Session, RuntimeError> SessionBuilder::build() {
  // Each step up to the clock capture creates no thread, so an early return leaves nothing to shut
  // down.
  auto declaration = read_declaration(robot_);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  const types::ActionSpace& space = declaration->space();
  auto manifest = open_recording(recording_dir_);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Recording, media and transport together decide which cameras get uplinks and a recorder.
  auto cameras = wire_cameras(declaration->pb, recording_dir_.has_value(), media_ != nullptr, transport_ != nullptr);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  // The value is the missing verb of a monitor-only session, or nothing. The error case rejects a
  // session that drives the robot without the verbs it needs.
  auto monitor_missing = check_verbs(handoff_, space, control_, media_ != nullptr);
  if (!monitor_missing) return std::unexpected(std::move(monitor_missing.error()));
  auto captured = ingest::SessionClock::capture();
  if (!captured) return std::unexpected(RuntimeError::Fatal{captured.error().message()});

  // The sender ends go to the core, dispatch and pumps. The receiver ends go to the reducer and
  // the outcome pump.
  auto [inputs_tx, inputs_rx] = ingest::make_channel<Injected>();
  auto [proprio_tx, proprio_rx] = ingest::make_channel<ProprioReport>();
  auto [dispatched_tx, dispatched_rx] = ingest::make_channel<DispatchedAction>();
  auto [outcome_tx, outcome_rx] = ingest::make_channel<VerbOutcome>();
  auto core = std::make_shared<detail::SessionCore>(std::move(inputs_tx), std::move(proprio_tx));
  core->session_id = types::UuidMaker().next_hyphenated();
  core->clock = std::make_shared<const ingest::SessionClock>(*captured);
  // Built even without a control plane, so the request exists for any session.
  core->register_request = register_request(project_, declaration->pb, *core->clock, core->session_id,
                                            feature_flags(space, cameras->any_stills, pre_reset_, post_reset_));
  // The camera info is moved out of cameras here. The uplinks and frames stay in cameras for
  // start_pumps.
  fill_core(*core, space, std::move(cameras->info), *monitor_missing, !tripwires_.empty());
  if (loopback_) core->loopback = *loopback_;
  core->resets = std::make_shared<ResetDeclarations>(pre_reset_, post_reset_);
  core->optimistic_verification = optimistic_reset_verification_;
  // control_ is moved into the dispatch, so the builder's registry cannot be used for a second
  // build.
  core->verbs = VerbDispatch::spawn(std::move(control_), core->clock, std::move(outcome_tx));
  if (transport_) {
    std::shared_ptr<controlplane::ControlPlaneClient> client =
        controlplane::ControlPlaneClient::spawn(transport_, controlplane::ClientConfig::create(core->register_request));
    // The client is published under client_mu because other threads read it through
    // plane_client().
    types::MutexLock lock(core->client_mu);
    core->client = std::move(client);
  }

  ReducerSetup reducer{.config = session_config(declaration->robot, core->session_id),
                       .robot = declaration->pb,
                       .recording_dir = recording_dir_,
                       .manifest = std::move(*manifest),
                       .project = project_,
                       .post_reset = post_reset_,
                       .frames = cameras->frames,
                       .proprio_rx = std::move(proprio_rx),
                       .dispatched_rx = std::move(dispatched_rx)};
  // The reducer is adopted before the pumps, so the input receiver has its consumer before any
  // pump sends.
  core->adopt(spawn_reducer(make_reducer(*core, std::move(reducer)), std::move(inputs_rx)));
  auto started = start_pumps(*core, PumpSetup{.outcomes_rx = std::move(outcome_rx),
                                              .dispatched = std::move(dispatched_tx),
                                              .media = media_,
                                              .cameras = std::move(*cameras),
                                              .tripwires = std::move(tripwires_)});
  // Threads already started, the reducer included, are stopped and joined before the error is
  // returned.
  if (!started) {
    core->shutdown();
    return std::unexpected(std::move(started.error()));
  }
  return Session(std::move(core));
}

fsm::SessionConfig SessionBuilder::session_config(const types::RobotDescription& robot,
                                                  const std::string& session_id) const {
  // The handoff kind and parameter, plus lease enforcement, come from the builder. The fields
  // below override the minimal defaults.
  fsm::SessionConfig config = fsm::SessionConfig::minimal(kClientId, handoff_.kind, handoff_.param, lease_enforcement_);
  config.session_id = types::SharedStr(session_id);
  // An empty robot_id falls back to the robot's name. For example, name "arm" with no id gives
  // robot_id "arm".
  config.robot_id = robot.robot_id.empty() ? types::SharedStr(robot.name) : robot.robot_id;
  // An empty cell_id becomes the literal "cell".
  config.cell_id = robot.cell_id.empty() ? types::SharedStr("cell") : robot.cell_id;
  config.grants = robot.grants;
  config.contains_delta = robot.action_space.contains_delta();
  config.clutch_source_name = types::SharedStr(clutch_source_name_);
  config.clutch_actor_kind = clutch_actor_kind_;
  return config;
}

}  // namespace ostrel::runtime
