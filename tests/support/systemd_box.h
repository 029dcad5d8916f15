// What the tests that run as the command of tools/systemd-box share: the
// check that they do, the start of D-Bus and logind, and logind's escaped
// values.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zevrin::testsupport {

// Success when systemd is PID 1; otherwise a failure that says so and names
// PID 1. Use as ASSERT_TRUE(insideSystemdBox()) in SetUpTestSuite.
::testing::AssertionResult insideSystemdBox();
// Starts dbus.service and systemd-logind.service (at most 60 s); a failure
// with systemctl's output when that does not work.
::testing::AssertionResult startLogind();
// A value as logind writes it in its files under /run/systemd, C escapes
// undone (bytes outside ASCII as \ooo).
std::string unescapeLogind(const std::string& s);

}  // namespace zevrin::testsupport
