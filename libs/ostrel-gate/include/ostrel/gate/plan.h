// GatePlan: what the gate does with each tick, as published by the reducer.
//
// The reducer builds a plan whenever the state machine changes the gate mode
// and publishes it with GateShared::store_plan; every gate tick reads the
// current plan through PlanCell without taking a lock. A plan is immutable
// once published: a tick that picked up a plan finishes with it even if a
// newer one is stored meanwhile.
#ifndef OSTREL_GATE_PLAN_H_
#define OSTREL_GATE_PLAN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "ostrel/gate/blend.h"
#include "ostrel/types/provenance.h"

namespace ostrel::gate {

// Gate mode PASSTHROUGH outside an agent-invited episode: the caller's own
// action is dispatched.
struct PassthroughPlan {
  bool operator==(const PassthroughPlan&) const = default;
};

// Gate mode INTERVENTION: due intervention actions are handed out, cross-faded
// from the last dispatched action while the schedule runs. provenance is the
// active claim's tag (Policy with no actor when no claim is held).
struct InterventionPlan {
  types::ProvenanceTag provenance;
  BlendSchedule schedule;  // BlendSchedule::none() without a cross-fade
  bool operator==(const InterventionPlan&) const = default;
};

// Gate mode BYPASS: the session drives send itself; caller ticks are no-ops.
struct BypassPlan {
  types::ProvenanceTag provenance;
  bool operator==(const BypassPlan&) const = default;
};

// Gate mode RESET: a remote reset window; caller ticks are no-ops.
struct ResetPlan {
  types::ProvenanceTag provenance;
  bool operator==(const ResetPlan&) const = default;
};

// Gate mode PASSTHROUGH in an agent-invited episode that is not yet over: the
// hosted agent drives; caller ticks are no-ops.
struct AgentEpisodePlan {
  types::ProvenanceTag provenance;
  bool operator==(const AgentEpisodePlan&) const = default;
};

using GatePlan = std::variant<PassthroughPlan, InterventionPlan, BypassPlan, ResetPlan, AgentEpisodePlan>;

// PlanCell: an atomically swappable shared pointer to the current plan.
//
// std::atomic<std::shared_ptr<T>> would be the natural choice, but libstdc++
// (GCC 12) implements it with a spin lock folded into the control-block
// pointer: a reader that finds a store in progress spins, and a writer
// preempted inside store() keeps every tick spinning until it runs again. The
// tick must not wait on the reducer, so this cell uses split reference
// counting instead, which is lock-free on both sides:
//
// - The current node's address and a count of in-flight readers share one
//   64-bit word (address in the low 48 bits, count in the high 16). A reader
//   pins the node with one fetch_add on the word and unpins it by decrementing
//   the same word again, as long as the node is still current.
// - A store exchanges the word for the new node with a zero count and moves
//   the old word's reader count onto the old node's own counter; readers that
//   unpin after the swap decrement that counter instead. Whoever brings it to
//   zero (the storer or the last reader) frees the node.
//
// Limits: at most 65535 readers may hold a pin at one instant, and node
// addresses must fit in 48 bits (user-space addresses do on x86-64 and
// aarch64 Linux; store() terminates the process if one does not).
//
// Thread safety: store(), load() and pin() may be called from any threads
// concurrently. The cell must outlive every Pin taken from it.
class PlanCell {
  struct Node;

 public:
  explicit PlanCell(std::shared_ptr<const GatePlan> initial);
  ~PlanCell();
  PlanCell(const PlanCell&) = delete;
  PlanCell& operator=(const PlanCell&) = delete;

  // Replaces the plan. Allocates one node; may free the previous one.
  void store(std::shared_ptr<const GatePlan> plan);

  // The current plan, shared with the cell.
  std::shared_ptr<const GatePlan> load() const;

  // Counts completed stores. A reader that keeps the plan it loaded may keep
  // using it while version() still equals the value read just before that
  // load: one plain atomic load per use instead of a pin.
  std::uint64_t version() const {
    // Acquire pairs with the release increment in store(), which follows the
    // swap: a reader that sees a new version loads at least that plan.
    return version_.load(std::memory_order_acquire);
  }

  // Borrows the current plan for a short scope without touching its
  // reference count: two atomic operations, no allocation.
  class Pin {
   public:
    Pin(Pin&& other) noexcept : cell_(other.cell_), node_(other.node_) { other.node_ = nullptr; }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    Pin& operator=(Pin&&) = delete;
    ~Pin();
    const GatePlan& operator*() const;
    const GatePlan* operator->() const { return &**this; }

   private:
    friend class PlanCell;
    Pin(const PlanCell* cell, Node* node) : cell_(cell), node_(node) {}
    const PlanCell* cell_;
    Node* node_;
  };
  Pin pin() const;

 private:
  void unpin(Node* node) const noexcept;

  // Node address (low 48 bits) | pinned readers (high 16 bits).
  mutable std::atomic<std::uint64_t> word_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_PLAN_H_
