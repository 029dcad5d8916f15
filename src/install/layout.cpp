/*
 * Builds the paths of an installation from one flag and one environment variable. installDir()
 * picks the folder by the flag, and the program, data, config and log paths are joined on top of
 * it, so they follow the flag too. Nothing is cached: a path asked for before setQuickInstance()
 * names the normal installation, one asked for later the one-time one.
 */
#include "install/layout.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zevrin::install {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> quick{false};

std::string join(const std::string& dir, const char* name) {
  return (fs::path(dir) / name).string();
}

}  // namespace

bool quickInstance() {
  return quick.load();
}

void setQuickInstance() {
  quick.store(true);
}

std::string serviceName() {
  return quickInstance() ? kQuickServiceName : kServiceName;
}

std::string programFiles() {
  const char* v = std::getenv("ZEVRIN_PROGRAM_FILES");
  // An unset, empty or relative value falls through to the default; "/srv/../data" comes back as
  // "/data".
  if (v && *v == '/') return fs::path(v).lexically_normal().string();
  return kDefaultProgramFiles;
}

std::string installDir() {
  return quickInstance() ? quickDir() : join(programFiles(), kServiceName);
}

std::string quickDir() {
  return join(programFiles(), kQuickServiceName);
}

std::string installedExe() {
  return join(installDir(), kProgramName);
}

std::string dataDir() {
  return join(installDir(), "data");
}

std::string installedConfig() {
  return join(dataDir(), "agent.json");
}

std::string logsDir() {
  return join(dataDir(), "logs");
}

bool samePath(const std::string& a, const std::string& b) {
  auto clean = [](const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // Each failure falls back to a less resolved path, so the comparison still gives an answer.
    if (ec) return fs::path(p).lexically_normal();
    fs::path real = fs::weakly_canonical(abs, ec);
    return (ec ? abs : real).lexically_normal();
  };
  auto strip = [](fs::path p) {
    // "/opt/ZevrinAgent/" and "/opt/ZevrinAgent" are one folder.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(clean(a)) == strip(clean(b));
}

}  // namespace zevrin::install
