/*
 * Implements the rig's helpers and wires the Rig. The constructor builds each collaborator before
 * the parts that need it: the clock first, then the gate, the verb dispatcher and the sinks, and
 * the reducer last. The reducer receives the clock, the mirror, the sink, the manifest and the
 * receiving ends of the proprio and dispatched channels, while the rig keeps the sending ends for
 * the test.
 */
#include "ostrel/testing/rig.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace ostrel::runtime::testing {

std::multiset<std::string> os_thread_names() {
  std::multiset<std::string> names;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // kernel's name for it; a multiset keeps duplicate names.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

types::ActionSpace two_joint_space() {
  types::JointPosition joints;
  for (const char* name : {"j0", "j1"}) {
    types::JointDescriptor joint;
    joint.name = name;
    joints.joints.push_back(joint);
  }
  types::ActionSpace space;
  space.spec = std::move(joints);
  space.interpolation = types::Interpolation::Linear;
  return space;
}

// options_ is set in the initialiser list because recording_dir() in the body reads it. The
// journal is handed to the registry by reference, so it has to outlive verbs.
Rig::Rig(RigOptions options) : options_(std::move(options)) {
  clock = std::make_shared<types::ManualClock>(kStartNs, kUnixOffsetNs);
  auto created = gate::GateShared::create(gate::PassthroughPlan{}, 20'000'000, false, options_.tripwires);
  gate = created.shared;
  intake.emplace(std::move(created.intake));
  auto [outcome_tx, outcome_rx] = ingest::make_channel<VerbOutcome>();
  outcomes_.emplace(std::move(outcome_rx));
  // Verb outcomes reach the test through outcomes_, which outcome() drains and start() moves to
  // the pump thread.
  verbs = VerbDispatch::spawn(options_.registry(journal), clock, std::move(outcome_tx));
  mirror = std::make_shared<Mirror>();
  // plane stays null when the test supplies its own sink or asks for no client.
  if (options_.client && !options_.sink) plane = std::make_shared<RecordingPlaneSink>();
  task = std::make_shared<TaskCell>();
  handoff = std::make_shared<RecordHandoff>();

  auto [in_tx, in_rx] = ingest::make_channel<Injected>();
  auto [proprio_tx_, proprio_rx] = ingest::make_channel<ProprioReport>();
  auto [dispatched_tx_, dispatched_rx] = ingest::make_channel<DispatchedAction>();
  // inputs gets a copy of the sender, and the reducer below gets in_tx itself, so the test and the
  // reducer both send on the one channel that settle() drains.
  inputs.emplace(in_tx);
  proprio_tx.emplace(std::move(proprio_tx_));
  dispatched_tx.emplace(std::move(dispatched_tx_));
  inputs_rx_.emplace(std::move(in_rx));

  std::optional<sidecar::ManifestWriter> manifest;
  if (options_.recording) {
    auto opened = sidecar::ManifestWriter::open(recording_dir());
    if (!opened) {
      // Nothing a test checks could be right without its recording directory.
      std::fprintf(stderr, "rig: manifest in %s: %s\n", recording_dir().c_str(), opened.error().message().c_str());
      std::abort();
    }
    manifest.emplace(std::move(*opened));
  }
  reducer = std::make_unique<Reducer>(
      ReducerParts{
          .config = fsm::SessionConfig::minimal("customer-loop", options_.handoff, options_.handoff_param,
                                                v0::LEASE_ENFORCEMENT_ADVISORY),
          .space = options_.space,
          .post_reset_spec = options_.post_reset,
          .clock = clock,
          .gate = gate,
          .verbs = verbs,
          .mirror = mirror,
          .client = options_.sink ? options_.sink : plane,
          .inputs = std::move(in_tx),
          .token_seed = 7,
      },
      RecorderParts{
          .space = options_.space,
          .recording_dir = options_.recording ? std::optional(recording_dir()) : std::nullopt,
          .manifest = std::move(manifest),
          .project = "proj",
          .robot_description_digest = "fnv1a:0123456789abcdef",
          .clock = clock,
          .anchor = {0, kUnixOffsetNs},
          .task = task,
          .record_handoff = handoff,
          .proprio_rx = std::move(proprio_rx),
          .dispatched_rx = std::move(dispatched_rx),
      });
}

// Each call makes a new record ring: the consumer goes to handoff for the recorder, and the
// producer goes into the returned gate.
gate::Gate Rig::start_gate() {
  auto [producer, consumer] = gate::make_record_ring();
  handoff->set(std::move(consumer));
  return gate::Gate(gate, clock, std::move(producer));
}

}  // namespace ostrel::runtime::testing
