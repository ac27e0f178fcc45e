// Small POSIX file helpers shared by the sidecar, manifest and MCAP writers.
//
// Internal to the recording library. Thread safety: a Fd belongs to one owner.
#ifndef OSTREL_SIDECAR_SRC_FILEIO_H_
#define OSTREL_SIDECAR_SRC_FILEIO_H_

#include <cstddef>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include <sys/uio.h>

namespace ostrel::sidecar::internal {

// An owned file descriptor, closed on destruction (close errors ignored;
// callers that care call close() themselves).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Closes and reports the error of close(2) itself.
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes all n bytes, continuing after short writes and retrying interrupted
// ones. A write that makes no progress is reported as EIO rather than looping.
std::error_code write_all(int fd, const void* data, std::size_t n);

// The same for the buffers of `iov`, in order, in as few writev(2) calls as
// the kernel takes them. Consumes `iov`: its entries are advanced past what
// was written.
std::error_code write_all(int fd, std::span<iovec> iov);

// fsync(2), retried when interrupted.
std::error_code fsync_fd(int fd);

// Flushes the directory `dir` itself to stable storage, so that the entries
// created or renamed in it survive a power cut. The empty path is ".".
std::error_code sync_dir(const std::filesystem::path& dir);

std::error_code last_error();

}  // namespace ostrel::sidecar::internal

#endif  // OSTREL_SIDECAR_SRC_FILEIO_H_
