// Grant health: hysteresis on proxy samples, demotions applied at the end of
// a run, plane-directed grant changes, and the partition hold.
#include "ostrel/fsm/granthealth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ctx.h"

namespace ostrel::fsm {
namespace {

std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

std::int64_t recovery_threshold(double recovery_factor, std::int64_t bound_ns) {
  const double product = recovery_factor * static_cast<double>(bound_ns);
  if (std::isnan(product)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (product >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (product < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(product);
}

ObserveResult GrantHealthEntry::observe(const ProxyMeasurement& sample, std::uint32_t demote_after,
                                        std::uint32_t recover_after, double recovery_factor) {
  if (!declared_bound_ns) return ObserveResult::NoChange;
  const std::int64_t bound = *declared_bound_ns;
  const std::int64_t measured = std::max(sample.gate_tick_ns, sample.callback_dispatch_ns);
  if (measured > bound) {
    exceed_count = bump(exceed_count);
    recover_count = 0;
    if (status == GrantStatus::Active && exceed_count >= demote_after && !pending_demotion) {
      pending_demotion = "proxy signal " + std::to_string(measured) + "ns exceeded declared bound " +
                         std::to_string(bound) + "ns";
      return ObserveResult::Queued;
    }
    return ObserveResult::NoChange;
  }
  if (measured < recovery_threshold(recovery_factor, bound)) {
    recover_count = bump(recover_count);
    exceed_count = 0;
    pending_demotion.reset();
    if (recover_count >= recover_after && status == GrantStatus::Demoted && !partition_demoted) {
      status = GrantStatus::Active;
      recover_count = 0;
      return ObserveResult::Repromoted;
    }
    return ObserveResult::NoChange;
  }
  // Inside the band: neither healthy nor failing.
  exceed_count = 0;
  recover_count = 0;
  return ObserveResult::NoChange;
}

namespace detail {

void Ctx::apply_pending_demotions() {
  for (GrantHealthEntry& g : s.grant_health) {
    if (!g.pending_demotion) continue;
    const std::string reason = std::move(*g.pending_demotion);
    g.pending_demotion.reset();
    // Queued only while ACTIVE, but a partition may have demoted the entry
    // since; report the status it really had.
    const GrantStatus from = g.status;
    g.status = GrantStatus::Demoted;
    g.recover_count = 0;
    emit(emit::grant_change(env(), g.verb, from, GrantStatus::Demoted, reason));
  }
}

void on_heartbeat_stale(Ctx& c) {
  if (c.s.plane_connected) return;
  c.emit(emit::tripwire(c.env(), "control-plane-heartbeat", "heartbeat stale during partition; requesting hold",
                        Verb::Hold));
  c.push(effect::InvokeVerb{Verb::Hold});
  for (GrantHealthEntry& g : c.s.grant_health) {
    if (g.verb != Verb::Send || g.status != GrantStatus::Active) continue;
    g.status = GrantStatus::Demoted;
    g.partition_demoted = true;
    c.emit(emit::grant_change(c.env(), Verb::Send, GrantStatus::Active, GrantStatus::Demoted, "partition"));
  }
}

void apply(Ctx& c, const input::ProxySample& in) {
  for (GrantHealthEntry& g : c.s.grant_health) {
    if (g.observe(in.sample, c.cfg.demote_after, c.cfg.recover_after, c.cfg.recovery_factor) ==
        ObserveResult::Repromoted) {
      c.emit(emit::grant_change(c.env(), g.verb, GrantStatus::Demoted, GrantStatus::Active,
                                "sustained recovery below hysteresis band"));
    }
  }
  // Never mid-run: a queued demotion waits for close_run unless no run is live.
  if (!c.s.has_active_episode()) c.apply_pending_demotions();
}

void apply(Ctx& c, const input::GrantChanges& in) {
  for (const input::GrantChangeDirective& d : in.directives) {
    auto it = std::find_if(c.s.grant_health.begin(), c.s.grant_health.end(),
                           [&d](const GrantHealthEntry& g) { return g.verb == d.verb; });
    if (it == c.s.grant_health.end()) continue;
    const GrantStatus old = it->status;
    it->status = d.status;
    it->partition_demoted = false;
    it->pending_demotion.reset();
    c.emit(emit::grant_change(c.env(), d.verb, old, d.status, d.reason));
  }
}

void apply(Ctx& c, const input::PlaneDisconnected&) {
  c.s.plane_connected = false;
  c.arm(TimerKind::HeartbeatStale, c.cfg.partition_grace_ns);
}

void apply(Ctx& c, const input::PlaneReconnected&) {
  c.s.plane_connected = true;
  c.s.events_while_disconnected = 0;
  c.cancel(TimerKind::HeartbeatStale);
  for (GrantHealthEntry& g : c.s.grant_health) {
    if (!g.partition_demoted) continue;
    g.status = GrantStatus::Active;
    g.partition_demoted = false;
    c.emit(emit::grant_change(c.env(), g.verb, GrantStatus::Demoted, GrantStatus::Active,
                              "control plane reconnected"));
  }
}

}  // namespace detail
}  // namespace ostrel::fsm
