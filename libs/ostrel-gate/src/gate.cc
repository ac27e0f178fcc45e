#include "ostrel/gate/gate.h"

#include <type_traits>

#include "ostrel/ingest/mapped_pages.h"

namespace ostrel::gate {

const types::ProvenanceTag& policy_tag() {
  static const types::ProvenanceTag tag{};
  return tag;
}

std::string_view GateDecision::kind() const {
  static constexpr std::string_view kNames[] = {"pass", "substitute", "blend", "noop", "hold"};
  return kNames[decision.index()];
}

const OwnedAction* GateDecision::action() const {
  if (const auto* s = std::get_if<Substitute>(&decision)) return &s->action;
  if (const auto* b = std::get_if<Blend>(&decision)) return &b->action;
  return nullptr;
}

const types::ProvenanceTag* GateDecision::provenance() const {
  return std::visit(
      [](const auto& d) -> const types::ProvenanceTag* {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, Hold>) {
          return nullptr;
        } else {
          return &d.provenance;
        }
      },
      decision);
}

std::optional<float> GateDecision::progress() const {
  if (const auto* b = std::get_if<Blend>(&decision)) return b->progress;
  return std::nullopt;
}

std::optional<v0::NoopReason> noop_reason(RecordKind kind) {
  switch (kind) {
    case RecordKind::BypassNoop:
      return v0::NOOP_REASON_BYPASS_ACTIVE;
    case RecordKind::Hold:
      return v0::NOOP_REASON_HOLD_ACTIVE;
    case RecordKind::ResetNoop:
      return v0::NOOP_REASON_RESET_ACTIVE;
    case RecordKind::AgentNoop:
      return v0::NOOP_REASON_AGENT_EPISODE;
    case RecordKind::Pass:
    case RecordKind::Substitute:
    case RecordKind::Blend:
      break;
  }
  return std::nullopt;
}

// The ring is megabytes and replaced with every episode (see MappedPages).
std::pair<RecordProducer, RecordConsumer> make_record_ring() {
  auto ring = std::allocate_shared<RecordProducer::Ring>(ingest::MappedPages<RecordProducer::Ring>{});
  return {RecordProducer(ring), RecordConsumer(std::move(ring))};
}

GateShared::GateShared(GatePlan initial, IntakeConsumer incoming, std::int64_t playout_delay_ns,
                       bool keep_on_new_stream, bool share_observations)
    : plan_(std::make_shared<const GatePlan>(std::move(initial))),
      observations_(share_observations ? std::make_unique<ObservationCell>() : nullptr),
      intake_(std::move(incoming), playout_delay_ns, keep_on_new_stream) {}

GateShared::Created GateShared::create(GatePlan initial, std::int64_t playout_delay_ns, bool keep_on_new_stream,
                                      bool share_observations) {
  auto [producer, consumer] = ingest::make_spsc_ring<TimedAction, kIntakeSlots>();
  std::shared_ptr<GateShared> shared(new GateShared(std::move(initial), std::move(consumer), playout_delay_ns,
                                                    keep_on_new_stream, share_observations));
  return Created{std::move(shared), std::move(producer)};
}

std::shared_ptr<const GatePlan> GateShared::store_plan(GatePlan plan) {
  auto stored = std::make_shared<const GatePlan>(std::move(plan));
  plan_.store(stored);
  return stored;
}

std::optional<OwnedAction> GateShared::pop_due(std::int64_t now_ns) {
  types::MutexLock lock(intake_mu_);
  return intake_.pop_due(now_ns);
}

std::optional<std::int64_t> GateShared::next_due_ns() {
  types::MutexLock lock(intake_mu_);
  return intake_.next_due_ns();
}

void GateShared::clear_intake() {
  types::MutexLock lock(intake_mu_);
  intake_.clear();
}

Gate::Gate(std::shared_ptr<GateShared> shared, std::shared_ptr<const types::Clock> clock, RecordProducer records)
    : shared_(std::move(shared)),
      observations_(shared_->observations()),
      clock_(std::move(clock)),
      records_(std::move(records)) {}

void Gate::push_record(const types::Stamp& stamp, std::optional<std::span<const double>> proprio,
                       RecordKind kind, const OwnedAction* action, const types::ProvenanceTag& provenance,
                       std::optional<float> progress) {
  // Built in its ring slot: a record is several hundred bytes.
  const bool pushed = records_.try_fill([&](GateRecord& r) {
    r.t_ns = stamp.first;
    r.t_unix_ns = stamp.second;
    if (proprio) r.proprio.emplace(*proprio);
    r.kind = kind;
    if (action != nullptr) r.action.emplace(*action);
    r.provenance = &provenance;
    r.progress = progress;
    r.tick = tick_count_;
    if (plan_to_carry_) r.plan = std::move(plan_to_carry_);
  });
  if (!pushed) ++records_dropped_;
  // The next tick's slot is cold (the ring is megabytes, and the reducer's
  // core held the slot last): fetching it now, between ticks, keeps that
  // tick's stores from waiting on it.
  records_.prefetch_next();
}

GateDecision Gate::gate(std::span<const double> values, std::optional<double> gripper,
                        std::optional<std::span<const double>> proprio) {
  const types::Stamp stamp = clock_->stamp_now();
  shared_->tick_stats().record(stamp.first);
  ++tick_count_;
  if (proprio && observations_ != nullptr) {
    // Dropped only while another handle's tick publishes; the next tick
    // brings a newer one.
    (void)observations_->try_publish([&](TickObservation& o) {
      o.t_ns = stamp.first;
      o.values.assign(*proprio);
    });
  }

  if (const std::uint64_t version = shared_->plan_version(); !plan_ || version != plan_version_) {
    plan_version_ = version;
    plan_ = shared_->plan();
    plan_to_carry_ = plan_;
  }
  const GatePlan* plan = plan_.get();
  if (std::holds_alternative<PassthroughPlan>(*plan)) {
    if (!last_action_) last_action_.emplace();
    last_action_->gripper = gripper;
    last_action_->values.clear();
    last_action_->values.append(values);
    last_action_->part.reset();
    push_record(stamp, proprio, RecordKind::Pass, &*last_action_, policy_tag(), std::nullopt);
    return GateDecision{GateDecision::Pass{}};
  }
  if (const auto* intervention = std::get_if<InterventionPlan>(plan)) {
    return intervene(*intervention, stamp, proprio);
  }
  // The no-op plans: the caller's action is discarded and last_action stays.
  const auto noop = [&](RecordKind kind, const types::ProvenanceTag& provenance) {
    push_record(stamp, proprio, kind, nullptr, provenance, std::nullopt);
    return GateDecision{GateDecision::Noop{provenance}};
  };
  if (const auto* bypass = std::get_if<BypassPlan>(plan)) return noop(RecordKind::BypassNoop, bypass->provenance);
  if (const auto* reset = std::get_if<ResetPlan>(plan)) return noop(RecordKind::ResetNoop, reset->provenance);
  return noop(RecordKind::AgentNoop, std::get<AgentEpisodePlan>(*plan).provenance);
}

GateDecision Gate::intervene(const InterventionPlan& plan, const types::Stamp& stamp,
                             std::optional<std::span<const double>> proprio) {
  const std::int64_t now = stamp.first;
  std::optional<OwnedAction> due = shared_->pop_due(now);
  if (!due) {
    push_record(stamp, proprio, RecordKind::Hold, nullptr, policy_tag(), std::nullopt);
    return GateDecision{GateDecision::Hold{}};
  }
  const float progress = plan.schedule.progress(now);
  if (progress < 1.0f) {
    std::optional<OwnedAction> blended =
        blend_step(last_action_, std::move(*due), plan.schedule.interpolation, progress);
    if (!blended) {
      push_record(stamp, proprio, RecordKind::Hold, nullptr, plan.provenance, std::nullopt);
      return GateDecision{GateDecision::Hold{}};
    }
    last_action_ = *blended;
    GateDecision answer{decltype(GateDecision::decision)(std::in_place_type<GateDecision::Blend>,
                                                         std::move(*blended), plan.provenance, progress)};
    push_record(stamp, proprio, RecordKind::Blend, &*last_action_, plan.provenance, progress);
    return answer;
  }
  last_action_ = *due;
  // Each answer is built before its record: copying the provenance takes a
  // locked reference count, which would wait for the record's stores to the
  // slot to drain. The action is moved once, straight into the answer.
  GateDecision answer{decltype(GateDecision::decision)(std::in_place_type<GateDecision::Substitute>,
                                                       std::move(*due), plan.provenance)};
  push_record(stamp, proprio, RecordKind::Substitute, &*last_action_, plan.provenance, std::nullopt);
  return answer;
}

}  // namespace ostrel::gate
