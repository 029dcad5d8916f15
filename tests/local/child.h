// The local channels' test programs, run as children (support/child.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "support/child.h"

namespace zevrin::local::testing {

using testsupport::Child;

// A program built beside the tests (in tests/local of the build tree).
std::string testProgram(const std::string& name);
// The uid and gid of the user "nobody".
std::pair<uid_t, gid_t> nobodyIds();

}  // namespace zevrin::local::testing
