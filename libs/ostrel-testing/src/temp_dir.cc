/*
 * Creates unique scratch directories with mkdtemp, removes them recursively, and reads whole
 * files.
 */
#include "ostrel/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ostrel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
  // Widens mkdtemp's owner-only mode.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

// The error_code overloads keep the destructor from throwing. Read-only directories are opened up
// first because their entries cannot be removed otherwise.
TempDir::~TempDir() {
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    if (e.is_directory()) std::filesystem::permissions(e.path(), std::filesystem::perms(0755), ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrel::testing
