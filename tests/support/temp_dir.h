// A temporary folder for one test or fixture: made under /tmp with a fresh
// name, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace zevrin::testsupport {

class TempDir {
 public:
  // /tmp/zevrin-<tag>-XXXXXX, by default with the test program's name as
  // tag; a failure of the test and an empty path when it cannot be made.
  explicit TempDir(const std::string& tag = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zevrin::testsupport
