// Test helpers: scratch directories (shared), and running a piece of code in a child
// process with a restriction the parent must not suffer (a file-size limit
// that turns writes into short writes and EFBIG, or no root privileges).
#ifndef OSTREL_SIDECAR_TESTS_TEST_UTIL_H_
#define OSTREL_SIDECAR_TESTS_TEST_UTIL_H_

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/testing/temp_dir.h"

namespace ostrel::sidecar::testing {

using ::ostrel::testing::TempDir;
using ::ostrel::testing::read_file;

struct ChildLimits {
  // Largest file size the child may write, in bytes (RLIMIT_FSIZE).
  long long max_file_size = -1;
  // Run as an unprivileged user when the tests run as root, so permission
  // bits apply.
  bool unprivileged = false;
};

// Runs fn in a forked child under `limits` and returns the text it produced.
inline std::string RunInChild(const ChildLimits& limits, const std::function<std::string()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (limits.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(3);
      }
    }
    if (limits.max_file_size >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit r{static_cast<rlim_t>(limits.max_file_size), static_cast<rlim_t>(limits.max_file_size)};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(4);
    }
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t w = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (w <= 0) ::_exit(5);
      done += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

}  // namespace ostrel::sidecar::testing

#endif  // OSTREL_SIDECAR_TESTS_TEST_UTIL_H_
