// The upgrade of one-time support to the permanent agent: the permanent
// data folder gets the one-time agent's identity, then the program copy
// installs itself as the permanent service in a child process.
#pragma once

#include <string>

#include "core/error.h"

namespace zevrin::quick {

// "Zevrin agent je već instaliran" when the permanent service exists.
Error runPermanentInstall(const std::string& id, const std::string& secret,
                          const std::string& server, const std::string& enrollKey);

}  // namespace zevrin::quick
