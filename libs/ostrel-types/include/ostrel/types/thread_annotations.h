// Lock annotations that clang's -Wthread-safety checks: which mutex guards a
// field, which a function needs held or must not hold, which a function
// takes or gives back. The `locks` build (make build-tsa) turns every
// mismatch into an error; other compilers see nothing.
//
// Annotate with the guarding mutex's name as the code spells it:
//   Mutex mu_;
//   std::deque<T> queue_ GUARDED_BY(mu_);
//   void push_locked(T v) REQUIRES(mu_);
//   void push(T v) EXCLUDES(mu_);
// A lambda that reads guarded fields under a held lock (a CondVar predicate)
// says so: [&]() REQUIRES(mu_) { return !queue_.empty(); }.
//
// ACQUIRED_BEFORE/ACQUIRED_AFTER state the order of two mutexes that nest
// (a member of another class is named as Class::mu_); clang checks them only
// under -Wthread-safety-beta, which the locks build turns on. An entry point
// that takes its own lock says EXCLUDES, so a caller holding it is caught.
//
// The names are the customary ones; abseil (through gRPC's headers) defines
// some of them too, with the same meaning, so each is defined only once.
#ifndef OSTREL_TYPES_THREAD_ANNOTATIONS_H_
#define OSTREL_TYPES_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define OSTREL_TSA(x) __attribute__((x))
#else
#define OSTREL_TSA(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) OSTREL_TSA(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY OSTREL_TSA(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) OSTREL_TSA(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) OSTREL_TSA(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) OSTREL_TSA(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) OSTREL_TSA(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) OSTREL_TSA(requires_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) OSTREL_TSA(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) OSTREL_TSA(release_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) OSTREL_TSA(locks_excluded(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_TSA(no_thread_safety_analysis)
#endif

#endif  // OSTREL_TYPES_THREAD_ANNOTATIONS_H_
