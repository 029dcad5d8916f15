/*
 * Picks the start mode by precedence: a setup record decides alone, and the file's folder is
 * looked at only without one and with a known path.
 */
#include "release/default_start.h"

#include <filesystem>

namespace zevrin::release {

DefaultStart chooseDefaultStart(const OwnSetup& own,
                                const std::function<bool(const std::string&)>& isInstallDir) {
  if (own.setup) return own.setup->Mode == "quick" ? DefaultStart::Quick : DefaultStart::Install;
  if (own.path.empty()) return DefaultStart::Portable;
  if (isInstallDir(std::filesystem::path(own.path).parent_path().string()))
    return DefaultStart::Status;
  return DefaultStart::Portable;
}

}  // namespace zevrin::release
