#include "ostrel/runtime/mirror.h"

namespace ostrel::runtime {

Status Mirror::read() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Mirror::update(const ReducerStatus& snapshot) {
  write([&](Status& s) { static_cast<ReducerStatus&>(s) = snapshot; });
}

void Mirror::set_features(bool stills_enabled, bool parts_enabled) {
  write([&](Status& s) {
    s.stills_enabled = stills_enabled;
    s.parts_enabled = parts_enabled;
  });
}

void Mirror::set_reset_progress(ResetProgressStatus progress) {
  write([&](Status& s) { s.reset_progress = std::move(progress); });
}

void Mirror::set_agent_task(AgentTaskStatus task) {
  write([&](Status& s) { s.agent_task = std::move(task); });
}

void Mirror::set_shutdown() {
  write([](Status& s) { s.shutdown = true; });
}

bool Mirror::post_reset_over(const Status& s) { return !s.phase_is(fsm::PhaseKind::PostReset); }

bool Mirror::opened(const Status& s, const types::EpisodeId& id) {
  return s.episode_is(id) && (s.phase_is(fsm::PhaseKind::Ready) || s.phase_is(fsm::PhaseKind::Terminal) ||
                              s.phase == kNoEpisodePhase);
}

bool Mirror::ended(const Status& s, const types::EpisodeId& id) {
  return !s.episode_is(id) || s.phase_is(fsm::PhaseKind::Terminal);
}

}  // namespace ostrel::runtime
