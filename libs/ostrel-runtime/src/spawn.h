// Starting a runtime thread that the session cannot do without.
#ifndef OSTREL_RUNTIME_SRC_SPAWN_H_
#define OSTREL_RUNTIME_SRC_SPAWN_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ostrel/ingest/thread.h"

namespace ostrel::runtime::detail {

// spawn_named, but a thread the operating system refuses to start stops the
// process with `what` on stderr: a session missing one of its threads would
// silently stop doing that thread's work.
template <typename F>
std::thread spawn_or_abort(std::string name, const char* what, F&& body) {
  try {
    return ingest::spawn_named(std::move(name), std::forward<F>(body));
  } catch (const std::system_error&) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace ostrel::runtime::detail

#endif  // OSTREL_RUNTIME_SRC_SPAWN_H_
