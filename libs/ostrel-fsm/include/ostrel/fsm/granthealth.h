// Grant health: the live status of each declared grant, with hysteresis.
//
// A grant with a declared latency bound is demoted when proxy measurements
// exceed it, but the demotion is only queued: it takes effect at the end of
// the run (never mid-lease). Sustained samples below recovery_factor x bound
// re-promote it; a sample back below the band before the queued demotion
// applies cancels it.
//
// Thread safety: plain values.
#ifndef OSTREL_FSM_GRANTHEALTH_H_
#define OSTREL_FSM_GRANTHEALTH_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/fsm/enums.h"

namespace ostrel::fsm {

// The two latency values of one heartbeat sample; the larger is compared.
struct ProxyMeasurement {
  std::int64_t gate_tick_ns = 0;
  std::int64_t callback_dispatch_ns = 0;
};

enum class ObserveResult : std::uint8_t { NoChange, Queued, Repromoted };

struct GrantHealthEntry {
  // Entries without a bound never change through measurements.
  std::optional<std::int64_t> declared_bound_ns{};
  // Reason of a demotion queued but not yet applied.
  std::optional<std::string> pending_demotion{};
  std::uint32_t exceed_count = 0;   // consecutive samples above the bound
  std::uint32_t recover_count = 0;  // consecutive samples below the recovery band
  bool partition_demoted = false;   // measurements cannot re-promote it
  GrantStatus status = GrantStatus::Active;
  Verb verb = Verb::Send;

  ObserveResult observe(const ProxyMeasurement& sample, std::uint32_t demote_after, std::uint32_t recover_after,
                        double recovery_factor);

  bool operator==(const GrantHealthEntry&) const = default;
};

// recovery_factor x bound as a signed 64-bit integer: truncated, saturating
// at both ends, NaN counting as 0.
std::int64_t recovery_threshold(double recovery_factor, std::int64_t bound_ns);

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_GRANTHEALTH_H_
