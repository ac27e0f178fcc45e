// Counting heap allocations, for tests that assert a path does not allocate.
//
// Linking the `ostrel-testing-alloc` object library into a test binary
// replaces the global allocation functions with ones that count every call;
// give such tests a binary of their own.
#ifndef OSTREL_TESTING_ALLOC_COUNTER_H_
#define OSTREL_TESTING_ALLOC_COUNTER_H_

#include <cstddef>

namespace ostrel::testing {

// Every allocation of the process so far, on any thread.
std::size_t allocations();

}  // namespace ostrel::testing

#endif  // OSTREL_TESTING_ALLOC_COUNTER_H_
