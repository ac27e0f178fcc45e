#include "ostrel/ingest/thread.h"

#include <pthread.h>

namespace ostrel::ingest {

namespace {
constexpr std::size_t kMaxNameBytes = 15;  // the kernel's limit, without the NUL
}

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, kMaxNameBytes));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

void set_thread_name(std::thread& thread, std::string_view name) {
  std::string truncated(name.substr(0, kMaxNameBytes));
  pthread_setname_np(thread.native_handle(), truncated.c_str());
}

std::string current_thread_name() {
  char buf[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace ostrel::ingest
