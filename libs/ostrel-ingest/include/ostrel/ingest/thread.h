// Starting the session's named threads.
//
// Every thread of a session carries a name beginning "ostrel-" so that
// `ps -L`, debuggers and profilers show who is who. Linux keeps at most 15
// bytes of a thread name, so the operating system is given the first 15
// bytes ("ostrel-verb-outcomes" shows as "ostrel-verb-out").
#ifndef OSTREL_INGEST_THREAD_H_
#define OSTREL_INGEST_THREAD_H_

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ostrel::ingest {

// Names the calling thread; failures are ignored (a name is a diagnostic).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the operating system keeps it.
std::string current_thread_name();

// Names `thread`, a started one; failures are ignored.
void set_thread_name(std::thread& thread, std::string_view name);

// Starts `body` on a new thread named `name`. The name is set twice: from
// inside the new thread before `body` runs, and by the caller before this
// returns, so the thread never shows under its starter's name once started,
// even before it first runs.
template <typename F>
std::thread spawn_named(std::string name, F&& body) {
  std::thread thread([name, body = std::forward<F>(body)]() mutable {
    set_current_thread_name(name);
    std::move(body)();
  });
  set_thread_name(thread, name);
  return thread;
}

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_THREAD_H_
