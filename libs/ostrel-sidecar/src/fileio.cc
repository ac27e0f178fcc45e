#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::sidecar::internal {

std::error_code last_error() { return {errno, std::system_category()}; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code Fd::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so never retry.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? std::error_code{} : last_error();
}

std::error_code write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (w == 0) return std::make_error_code(std::errc::io_error);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::error_code write_all(int fd, std::span<iovec> iov) {
  while (!iov.empty()) {
    if (iov.front().iov_len == 0) {
      iov = iov.subspan(1);
      continue;
    }
    const auto count = static_cast<int>(std::min<std::size_t>(iov.size(), IOV_MAX));
    const ssize_t w = ::writev(fd, iov.data(), count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (w == 0) return std::make_error_code(std::errc::io_error);
    auto done = static_cast<std::size_t>(w);
    while (!iov.empty() && done >= iov.front().iov_len) {
      done -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (done > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
  return {};
}

std::error_code fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return fsync_fd(fd.get());
}

}  // namespace ostrel::sidecar::internal
