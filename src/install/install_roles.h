// The roles of an installation as the program's entry runs them: install,
// uninstall and status, and what a start without arguments turns into.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "install/user_io.h"

namespace zevrin::install {

// The role of a start without arguments, from the setup record in the own
// program file and where that file lies: "quick" (a one-time support
// package), "install" (any other package), "status" (the installed
// program), or empty for portable mode.
std::string defaultRole();

// Runs "install", "uninstall" or "status" with the system's registry and
// service manager, talking to the user through io; the command's flags may
// change io.guiMessages, which then holds for the role's error too.
Error runInstallRole(const std::string& role, const std::vector<std::string>& args, UserIo& io);

}  // namespace zevrin::install
