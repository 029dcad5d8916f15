// What the install commands need of the operating system beyond files,
// settings and the service manager: administrator rights, the private data
// folder's protection and removing the program folder after the program
// has ended.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::install {

// The shared error of a command that started itself again with
// administrator rights: the elevated copy did the work.
const Error& errRelaunched();  // "pokrenuto s administratorskim pravima"

// The process runs with administrator rights.
bool isElevated();
// Starts the own program file again with administrator rights and args,
// and waits for it; errRelaunched() when it ran (its exit code is then
// relaunchedExitCode()), "pokretanje s administratorskim pravima nije
// uspjelo: ..." when the rights were not given or it could not start.
Error relaunchElevated(const std::vector<std::string>& args);
// The exit code of the elevated copy; 0 before any relaunch.
int relaunchedExitCode();

// The folder may be read and changed by the administrator only, and so may
// what is created in it.
Error secureDir(const std::string& dir);
// The path is a symbolic link (or anything else than a plain folder that
// leads elsewhere).
bool isLink(const std::string& path);
// Removes dir with everything in it a few seconds from now, by a process
// that outlives this one; returns once that process is on its way.
Error removeFolderLater(const std::string& dir);

}  // namespace zevrin::install
