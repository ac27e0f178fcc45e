/*
 * Converts intervention chunks from the control plane into timed actions on a shared ring, and
 * tells the reducer about chunks it rejects or only partly takes. ChunkIntake keeps a running
 * sequence counter and per-cause generation markers behind its own mutex, so each kind of problem
 * is reported at most once per claim generation. StreamIntakeProducer guards the ring with a
 * second mutex and counts pushes the full ring refuses. intake takes ChunkIntake's lock first and
 * the producer's lock second. all_finite and warn_nonfinite are also used by the media intake.
 */
#include "ostrel/runtime/intake.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ostrel/runtime/log.h"
#include "ostrel/types/action.h"

namespace ostrel::runtime {

namespace {

// On overflow this clamps to the max when b is positive and to the min otherwise. For example,
// now_ns near the max plus a positive step offset gives the max rather than a negative due time.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// Callers that already hold the producer's mutex, as ChunkIntake::intake does, must call
// push_locked instead.
bool StreamIntakeProducer::push(gate::TimedAction&& step) {
  types::MutexLock lock(mu_);
  return push_locked(std::move(step));
}

bool StreamIntakeProducer::push_locked(gate::TimedAction&& step) {
  if (producer_.try_push(std::move(step))) return true;
  // Relaxed ordering is enough here because only the count matters; the counter orders no other
  // memory.
  full_dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The gripper is optional, so it is checked apart from the values. No values and no gripper yields
// true.
bool all_finite(std::span<const double> values, std::optional<double> gripper) {
  if (gripper && !std::isfinite(*gripper)) return false;
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

void warn_nonfinite(std::string_view source) {
  log_warning(
      "dropped an intervention holding a non-finite value (NaN or infinity); more under this claim are dropped "
      "without a warning",
      {{"source", std::string(source)}});
}

std::uint64_t ChunkIntake::last_seq() const {
  types::MutexLock lock(mu_);
  return seq_;
}

// Recording the generation means a later claim generation re-arms every cause.
bool ChunkIntake::first_report(Cause cause, std::uint64_t generation) {
  if (reported_[cause] == generation) return false;
  reported_[cause] = generation;
  return true;
}

void ChunkIntake::intake(const v0::ActionChunk& chunk, const types::ActionSpace& space, bool ignore_parts,
                         std::int64_t now_ns, std::uint64_t claim_generation, StreamIntakeProducer& producer,
                         const ingest::Sender<Injected>& inputs) {
  // Each rejection carries the intake time and no ack group.
  const auto reject = [&](fsm::input::RejectionCause cause) {
    inputs.send(Injected{fsm::input::InterventionRejected{.t_ns = now_ns, .source = kSource, .cause = std::move(cause)},
                         nullptr});
  };

  types::MutexLock lock(mu_);
  auto converted = types::ActionChunk::from_pb(chunk, space, ignore_parts);
  if (!converted) {
    // A dimension mismatch is reported with both widths, and any other conversion error with its
    // message. Either way the chunk is dropped whole.
    if (const auto* mismatch = converted.error().get_if<types::TypesError::DimensionMismatch>()) {
      if (first_report(kDimension, claim_generation)) {
        reject(fsm::input::DimensionMismatch{.carried = mismatch->got, .declared = mismatch->expected});
      }
    } else if (first_report(kRefused, claim_generation)) {
      reject(fsm::input::ChunkRefused{.text = converted.error().message()});
    }
    return;
  }
  const bool finite = std::all_of(converted->steps.begin(), converted->steps.end(), [](const types::Step& step) {
    return all_finite(step.values, step.gripper);
  });
  // One non-finite step discards the whole chunk. The lock is released before logging so the log
  // sink never runs under mu_.
  if (!finite) {
    producer.count_nonfinite();
    const bool warn = first_report(kNonFinite, claim_generation);
    lock.unlock();
    if (warn) warn_nonfinite(kSource);
    return;
  }

  // Every step of one chunk shares this stream id, built from the chunk's seq and emission time.
  const gate::StreamId stream{chunk.seq(), chunk.t_emitted_ns()};
  {
    // Holding the producer mutex across the loop keeps push() from other threads out, so the
    // chunk's steps land on the ring back to back with strictly rising seq_.
    types::MutexLock producer_lock(producer.mu_);
    for (types::Step& step : converted->steps) {
      // For example, now_ns 1000 and an offset of 250 give a due time of 1250.
      const std::int64_t due = saturating_add(now_ns, step.t_offset_ns);
      gate::TimedAction timed{.action = gate::OwnedAction::from_step(std::move(step)),
                              .stream = stream,
                              .seq = ++seq_,
                              .t_ns = due,
                              .lane = gate::IntakeLane::Plane};
      (void)producer.push_locked(std::move(timed));  // a full ring drops the step
    }
  }
  // Conversion left the no-op steps out of converted->steps. Once per generation, and after the
  // rest has been queued, their count is reported against the chunk's full action count.
  if (!converted->noop_indices.empty() && first_report(kSkipped, claim_generation)) {
    reject(fsm::input::SkippedNoops{.skipped = converted->noop_indices.size(),
                                    .total = static_cast<std::size_t>(chunk.actions_size())});
  }
}

}  // namespace ostrel::runtime
