/*
 * Writes what the system shows about the installation, and what the status command reads back,
 * into two registry keys. The uninstall key gets its text and numbers at install and can have its
 * version updated alone; the product key is filled at each registration.
 */
#include "install/entries.h"

#include <sys/stat.h>

#include "agent/version.h"
#include "core/log.h"
#include "install/layout.h"

namespace zevrin::install {

// The quotes keep a path with spaces in one piece; a quote or backslash inside gets a backslash,
// so a"b becomes "a\"b".
std::string quotedProgram(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error writeUninstallEntry(registry::Registry& reg) {
  const std::string exe = installedExe();
  registry::Values text = {
      {"DisplayName", std::string(kDisplayName)},
      {"Publisher", std::string(kPublisher)},
      {"DisplayVersion", std::string(kVersion)},
      {"DisplayIcon", exe},
      {"InstallLocation", installDir()},
      {"UninstallString", quotedProgram(exe) + " uninstall"},
      {"QuietUninstallString", quotedProgram(exe) + " uninstall -silent"},
  };
  if (Error e = reg.set(registry::kUninstallKey, text, true); !e.ok()) return e;
  struct stat st {};
  // Whole KiB, rounded down: 2500000 bytes give 2441. A file that cannot be read by stat counts as
  // 0.
  uint32_t kib = ::stat(exe.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size / 1024) : 0;
  registry::Values numbers = {
      {"NoModify", uint32_t{1}},
      {"NoRepair", uint32_t{1}},
      {"EstimatedSize", kib},
  };
  reg.set(registry::kUninstallKey, numbers, false).ignore();  // the numbers are only shown
  return {};
}

void setInstalledVersion(registry::Registry& reg) {
  reg.set(registry::kUninstallKey, {{"DisplayVersion", std::string(kVersion)}}, false).ignore();
}

void onRegisteredHook(registry::Registry& reg, const std::string& id, const std::string& server) {
  // statusText() looks these values up by the same names, so a change here must be made there too.
  registry::Values v = {
      {"DeviceID", id},
      {"Server", server},
      {"Version", std::string(kVersion)},
  };
  if (Error e = reg.set(registry::kProductKey, v, true); !e.ok())
    logf("Registar: %s", e.text().c_str());
}

void onRegisteredHook(const std::string& id, const std::string& server) {
  onRegisteredHook(*registry::systemRegistry(), id, server);
}

}  // namespace zevrin::install
