/*
 * Ties a mkdtemp folder to an object's lifetime, with an empty path_ marking that there is nothing
 * to remove.
 */
#include "support/temp_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace zevrin::testsupport {

TempDir::TempDir(const std::string& tag) {
  std::string pattern =
      "/tmp/zevrin-" + (tag.empty() ? std::string(program_invocation_short_name) : tag) + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder " << pattern;
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zevrin::testsupport
