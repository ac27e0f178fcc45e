// Declarations, chunks and small waits for the tests of built sessions.
#ifndef OSTREL_RUNTIME_TESTS_SESSION_FIXTURES_H_
#define OSTREL_RUNTIME_TESTS_SESSION_FIXTURES_H_

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/ingest/thread.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/session.h"
#include "ostrel/testing/fake_verbs.h"
#include "ostrel/testing/rig.h"

namespace ostrel::runtime::testing {

// A two-joint position arm ("j0", "j1") at 100 Hz, replan IMMEDIATE, linear
// interpolation, no ids, no cameras.
inline v0::RobotDescription two_joint_robot() {
  v0::RobotDescription robot;
  robot.set_name("arm");
  v0::ActionSpace* space = robot.mutable_action_space();
  for (const char* name : {"j0", "j1"}) space->mutable_joint_position()->add_joints()->set_name(name);
  space->set_rate_hz(100);
  space->mutable_chunking()->set_horizon_steps(1);
  space->mutable_chunking()->set_replan(v0::REPLAN_POLICY_IMMEDIATE);
  space->mutable_chunking()->set_interpolation(v0::INTERPOLATION_LINEAR);
  return robot;
}

// An end-effector delta arm (a delta space).
inline v0::RobotDescription delta_robot() {
  v0::RobotDescription robot = two_joint_robot();
  v0::EEPoseDelta* delta = robot.mutable_action_space()->mutable_ee_delta();
  delta->set_frame_id("base");
  delta->set_rotation_encoding(v0::ROTATION_ENCODING_ROTVEC);
  delta->set_delta_frame(v0::DELTA_FRAME_BASE);
  return robot;
}

inline void add_camera(v0::RobotDescription& robot, const char* name, std::uint32_t width, std::uint32_t height,
                       double still_fps = 0) {
  v0::CameraDescription* camera = robot.add_cameras();
  camera->set_name(name);
  camera->set_width(width);
  camera->set_height(height);
  camera->set_fps(30);
  if (still_fps > 0) camera->mutable_stream()->set_still_fps(still_fps);
}

// A chunk of joint-position steps: step k is (first + k, -(first + k)) and
// falls due k * spacing_ns after arrival.
inline v0::ActionChunk joint_chunk(std::uint64_t seq, int steps, double first = 1, std::int64_t spacing_ns = 0,
                                   std::size_t width = 2) {
  v0::ActionChunk chunk;
  chunk.set_seq(seq);
  chunk.set_source_id("agent-1");
  for (int k = 0; k < steps; ++k) {
    v0::Action* action = chunk.add_actions();
    action->set_t_offset_ns(k * spacing_ns);
    for (std::size_t j = 0; j < width; ++j) {
      action->mutable_joint_position()->add_values(j % 2 == 0 ? first + k : -(first + k));
    }
  }
  return chunk;
}

inline ResetSpec local_reset(std::shared_ptr<ResetHook> hook) { return LocalReset{std::move(hook)}; }

// A reset hook that records the name of the thread it ran on.
class ThreadNameHook final : public ResetHook {
 public:
  explicit ThreadNameHook(ResetHookResult result) : result_(result) {}
  ResetHookResult run(std::string_view) override {
    std::lock_guard lock(mu_);
    threads_.push_back(ingest::current_thread_name());
    return result_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  const ResetHookResult result_;
  mutable std::mutex mu_;
  std::vector<std::string> threads_;  // guarded by mu_
};

// Waits until the session's status satisfies pred. False on time-out.
inline bool wait_for_status(const Session& session, const std::function<bool(const Status&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(session.status())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Ticks the episode about once per millisecond until pred holds (false on
// time-out); `on_tick` sees each decision.
inline bool tick_until(Episode& episode, std::span<const double> action,
                       const std::function<bool(const Status&)>& pred,
                       const std::function<void(const gate::GateDecision&)>& on_tick = nullptr,
                       std::optional<std::span<const double>> proprio = std::nullopt) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const gate::GateDecision decision = episode.gate(action, std::nullopt, proprio);
    if (on_tick) on_tick(decision);
    if (pred(episode.session().status())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

inline std::function<bool(const Status&)> gate_mode_is(fsm::GateMode mode) {
  return [mode](const Status& s) { return s.gate_mode == static_cast<std::uint8_t>(mode); };
}
inline std::function<bool(const Status&)> phase_is(fsm::PhaseKind phase) {
  return [phase](const Status& s) { return s.phase_is(phase); };
}

// The names of this process's session threads, with their counts. Threads
// that keep the process's own name (a sanitizer's, say) are not the
// session's, even when that name begins "ostrel-".
inline std::map<std::string, int> session_threads() {
  std::string process;
  std::getline(std::ifstream("/proc/self/comm"), process);
  std::map<std::string, int> out;
  for (const std::string& name : os_thread_names()) {
    if (name.starts_with("ostrel-") && name != process) ++out[name];
  }
  return out;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::istringstream in(read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_RUNTIME_TESTS_SESSION_FIXTURES_H_
