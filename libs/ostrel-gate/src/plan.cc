#include "ostrel/gate/plan.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostrel::gate {
namespace {

constexpr int kCountShift = 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kCountShift) - 1;
constexpr std::uint64_t kOneReader = std::uint64_t{1} << kCountShift;

}  // namespace

struct PlanCell::Node {
  explicit Node(std::shared_ptr<const GatePlan> p) : plan(std::move(p)) {}
  std::shared_ptr<const GatePlan> plan;
  // Once the node is swapped out: readers the storer handed over (added by the
  // storer) minus readers that unpinned after the swap (subtracted by them).
  // Starts at 0 and may dip below 0 before the storer's addition lands.
  std::atomic<std::int64_t> settle{0};
};

namespace {

template <class Node>
Node* node_of(std::uint64_t word) {
  return reinterpret_cast<Node*>(static_cast<std::uintptr_t>(word & kAddressMask));
}

template <class Node>
std::uint64_t word_of(Node* node) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
  if ((address & ~kAddressMask) != 0) {
    std::fputs("ostrel gate: plan node address does not fit in 48 bits\n", stderr);
    std::abort();
  }
  return address;
}

}  // namespace

PlanCell::PlanCell(std::shared_ptr<const GatePlan> initial)
    : word_(word_of(new Node(std::move(initial)))) {}

PlanCell::~PlanCell() {
  // No pins remain (the caller's obligation), so the count bits are zero.
  // Acquire pairs with the release of the last store/unpin on this word.
  delete node_of<Node>(word_.load(std::memory_order_acquire));
}

void PlanCell::store(std::shared_ptr<const GatePlan> plan) {
  const std::uint64_t fresh = word_of(new Node(std::move(plan)));
  // Release publishes the new node's contents to readers whose pin reads this
  // value (or a later reader RMW in its release sequence). Acquire pairs with
  // the release decrements of readers that unpinned before the swap, so their
  // use of the old node happens-before a delete below.
  const std::uint64_t old = word_.exchange(fresh, std::memory_order_acq_rel);
  Node* node = node_of<Node>(old);
  const auto handed_over = static_cast<std::int64_t>(old >> kCountShift);
  // acq_rel: the settle counter is the meeting point of the storer and the
  // late readers; whichever side reaches zero must see all others' uses.
  if (node->settle.fetch_add(handed_over, std::memory_order_acq_rel) + handed_over == 0) delete node;
  // Release pairs with the acquire load in version(): the swap above
  // happens-before any reader that sees the new count.
  version_.fetch_add(1, std::memory_order_release);
}

PlanCell::Pin PlanCell::pin() const {
  // Acquire pairs with the release exchange in store() that installed the
  // node (reader RMWs in between continue its release sequence), so the
  // node and its plan are fully built before we read them.
  const std::uint64_t word = word_.fetch_add(kOneReader, std::memory_order_acquire);
  return Pin(this, node_of<Node>(word));
}

void PlanCell::unpin(Node* node) const noexcept {
  // Relaxed load: only a starting guess for the CAS below.
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  while (node_of<Node>(word) == node) {
    // Release pairs with the acquire exchange in store(): our reads of the
    // node happen-before a storer that later frees it.
    if (word_.compare_exchange_weak(word, word - kOneReader, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  // The node was swapped out while pinned; the storer moved our count onto
  // it. acq_rel as in store().
  if (node->settle.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) delete node;
}

std::shared_ptr<const GatePlan> PlanCell::load() const {
  Pin p = pin();
  return p.node_->plan;
}

PlanCell::Pin::~Pin() {
  if (node_ != nullptr) cell_->unpin(node_);
}

const GatePlan& PlanCell::Pin::operator*() const { return *node_->plan; }

}  // namespace ostrel::gate
