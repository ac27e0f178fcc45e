// LatestSlot<T>: a one-writer, many-reader cell holding the newest value.
//
// The reducer publishes each new observation snapshot here and the tripwire
// evaluator takes the latest one; nobody ever waits for anybody. A reader gets
// a shared, immutable value without copying it and keeps it alive for as long
// as it holds it, however many newer values are published meanwhile.
//
// Why not std::atomic<std::shared_ptr<const T>>: libstdc++ (GCC 12) implements
// it with a spin/futex lock bit in the control-block pointer
// (is_always_lock_free is false), so a reader copying the pointer can make the
// writer wait and the other way round. This slot is lock-free instead, and in
// fact wait-free on both sides (a fixed number of atomic operations):
//   - the value lives in a heap node that the writer swaps in with one atomic
//     exchange;
//   - a reader announces itself on `readers_` before it loads the node and
//     leaves after copying the node's shared_ptr (one reference-count bump),
//     so its critical section is a handful of instructions and never blocks;
//   - the writer frees a superseded node only when it sees no reader inside
//     that section; otherwise the node waits on a writer-private list and is
//     freed at a later publish (or by the destructor). Nodes are small (one
//     shared_ptr), and a reader already holding a value owns its own
//     reference, so deferring a node never invalidates anybody's value; it
//     only delays releasing the slot's own reference to an old value.
//
// Ownership: the slot owns the current node and the deferred ones; values are
// shared with the readers that took them. The session shares one slot between
// the reducer and the tripwire evaluator by reference count.
//
// Thread safety: publish() from one thread at a time (the single writer);
// latest() from any number of threads concurrently with it. The destructor
// must not run while a latest() call is in progress (values already returned
// stay valid).
#ifndef OSTREL_INGEST_LATEST_SLOT_H_
#define OSTREL_INGEST_LATEST_SLOT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace ostrel::ingest {

template <typename T>
class LatestSlot {
 public:
  using Value = std::shared_ptr<const T>;

  LatestSlot() = default;
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  ~LatestSlot() {
    delete current_.load(std::memory_order_relaxed);
    free_deferred();
  }

  // Writer: wraps the value in a new shared allocation and makes it the
  // latest. The previous node is released now when no reader is between its
  // announce and its leave, else at a later publish.
  void publish(T value) {
    Node* fresh = new Node{std::make_shared<const T>(std::move(value)), nullptr};
    // seq_cst: ordered before the readers_ load below in the single total
    // order, and against the readers' seq_cst announce + load in latest(); a
    // reader not counted by that load therefore loads `fresh` or newer. As a
    // release it also publishes the node's contents to the acquiring load in
    // latest().
    Node* old = current_.exchange(fresh, std::memory_order_seq_cst);
    if (old != nullptr) {
      old->next = deferred_;
      deferred_ = old;
    }
    // seq_cst (hence acquire): pairs with the release decrement in latest(),
    // whose release sequence every later reader RMW continues, so a reader's
    // copy of a node's shared_ptr happens before we free that node.
    if (readers_.load(std::memory_order_seq_cst) == 0) free_deferred();
  }

  // Any thread: the latest value, or null when nothing was published yet.
  Value latest() const {
    // seq_cst: see publish(); announcing must precede loading the node in the
    // total order the writer's exchange and count check take part in.
    readers_.fetch_add(1, std::memory_order_seq_cst);
    // seq_cst (hence acquire): pairs with the exchange in publish().
    const Node* node = current_.load(std::memory_order_seq_cst);
    Value value = node != nullptr ? node->value : Value();
    // release: pairs with the writer's count check; our copy of node->value
    // completes before the writer may free the node.
    readers_.fetch_sub(1, std::memory_order_release);
    return value;
  }

  // Writer-side introspection for tests: superseded nodes not yet freed.
  std::size_t deferred_nodes() const {
    std::size_t n = 0;
    for (const Node* p = deferred_; p != nullptr; p = p->next) ++n;
    return n;
  }

 private:
  struct Node {
    Value value;  // immutable once published
    Node* next;   // deferred-list link, writer only
  };

  void free_deferred() {
    while (deferred_ != nullptr) {
      Node* next = deferred_->next;
      delete deferred_;
      deferred_ = next;
    }
  }

  std::atomic<Node*> current_{nullptr};
  // Readers between announce and leave in latest().
  mutable std::atomic<std::uint64_t> readers_{0};
  Node* deferred_ = nullptr;  // writer only
};

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_LATEST_SLOT_H_
