// The one-time support launcher (the quick role, and the start of a
// one-time support package): consent, administrator rights, the program
// copy with its temporary service, the status window with ID and one-time
// password for as long as the user wants to be reachable, and the clean-up
// when it closes.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::quick {

// The quick role. install::errRelaunched() after handing over to an
// elevated copy.
Error cmdQuick(const std::vector<std::string>& args);

// The permanent agent's ID: empty when its service is not registered, "?"
// when it is but no ID is recorded.
std::string installedAgentID();

// Asks the user's consent; true only for "Dopusti pristup".
bool quickConsent(const std::string& company);

// Shows the status window until the user closes it (or it closes itself
// after the permanent installation), reading the helper's state from the
// status socket at statusPipe.
void quickStatusWindow(const std::string& company, const std::string& password,
                       const std::string& statusPipe);

}  // namespace zevrin::quick
