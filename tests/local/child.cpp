/*
 * Finds what the local channel tests need from the machine: a helper program's path, from
 * ZEVRIN_BUILD_DIR or else relative to the running executable, and the ids of "nobody", with 65534
 * as the fallback.
 */
#include "child.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zevrin::local::testing {

std::string testProgram(const std::string& name) {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  if (b && *b) return std::string(b) + "/tests/local/" + name;
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : ".";
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../local/" + name;
}

std::pair<uid_t, gid_t> nobodyIds() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

}  // namespace zevrin::local::testing
