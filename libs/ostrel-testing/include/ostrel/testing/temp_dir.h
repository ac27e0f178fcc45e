// Scratch directories and whole-file reads for tests.
#ifndef OSTREL_TESTING_TEMP_DIR_H_
#define OSTREL_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace ostrel::testing {

// A fresh directory under the system temp dir, removed with everything in it
// on destruction (read-only subdirectories made writable first). It is
// world-traversable, so an unprivileged child process can use it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ostrel::testing

#endif  // OSTREL_TESTING_TEMP_DIR_H_
