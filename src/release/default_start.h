// What a start of the program without arguments does, decided from the
// setup record in its own file and from where that file lies.
#pragma once

#include <functional>
#include <string>

#include "release/own_exe.h"

namespace zevrin::release {

enum class DefaultStart {
  Quick,     // a package for one-time support: the one-time launcher
  Install,   // any other package: installation
  Status,    // the installed program: the installation's status
  Portable,  // anything else: portable mode
};

// isInstallDir tells whether a folder is the install folder.
DefaultStart chooseDefaultStart(const OwnSetup& own,
                                const std::function<bool(const std::string&)>& isInstallDir);

}  // namespace zevrin::release
