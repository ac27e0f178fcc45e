/*
 * Holds the runtime's shared status behind one mutex: readers copy it whole, while the reducer's
 * snapshots and the individual setters write it. set_shutdown also rings every doorbell registered
 * through ring_on_shutdown. The static predicates test a copied status.
 */
#include "ostrel/runtime/mirror.h"

namespace ostrel::runtime {

Status Mirror::read() const {
  types::MutexLock lock(mu_);
  return status_;
}

void Mirror::update(const ReducerStatus& snapshot) {
  // The reducer publishes after every accepted input, most of which change
  // nothing here; waking every waiter for those would only cost wake-ups.
  bool changed = false;
  {
    types::MutexLock lock(mu_);
    ReducerStatus& mine = status_;
    // mine binds status_ as a ReducerStatus, so only that part is compared and replaced, and
    // fields set by the other setters stay. Waiters are notified after the lock is released.
    changed = !(mine == snapshot);
    if (changed) mine = snapshot;
  }
  if (changed) cv_.notify_all();
}

void Mirror::set_closing() {
  write([](Status& s) { s.closing = true; });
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
  std::vector<std::shared_ptr<ingest::Doorbell>> bells;
  write([&](Status& s) REQUIRES(mu_) {
    s.shutdown = true;
    // The bells are copied under the lock and rung after write returns, so no ring happens inside
    // the lock.
    bells = shutdown_bells_;
  });
  for (const auto& bell : bells) bell->ring();
}

void Mirror::ring_on_shutdown(std::shared_ptr<ingest::Doorbell> bell) {
  {
    types::MutexLock lock(mu_);
    // The check and the push share the lock with set_shutdown's copy, so a bell is either copied
    // there or rung here, never missed.
    if (!status_.shutdown) {
      shutdown_bells_.push_back(std::move(bell));
      return;
    }
  }
  bell->ring();
}

bool Mirror::settled(const Status& s) { return !s.phase_is(fsm::PhaseKind::PostReset) && !s.closing; }

// True while the status is on this episode in Ready or Terminal, or in the no-episode phase.
bool Mirror::opened(const Status& s, const types::EpisodeId& id) {
  return s.episode_is(id) && (s.phase_is(fsm::PhaseKind::Ready) || s.phase_is(fsm::PhaseKind::Terminal) ||
                              s.phase == kNoEpisodePhase);
}

// True once the status has moved to another episode or this one reached Terminal.
bool Mirror::ended(const Status& s, const types::EpisodeId& id) {
  return !s.episode_is(id) || s.phase_is(fsm::PhaseKind::Terminal);
}

}  // namespace ostrel::runtime
