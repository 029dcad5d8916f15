/*
 * Runs commands inside the throwaway systemd and holds login sessions open for the tests. The
 * commands here go through run, which turns a failed start or a timeout into a test failure and
 * hands the exit code to the caller to judge. SeatSession keeps a su child waiting for input and
 * asks logind which session is active, so bootServices has to come first.
 */
#include "box.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/strings.h"
#include "support/systemd_box.h"
#include "support/wait.h"

namespace zevrin::install::testing {

using namespace std::chrono_literals;

bool insideBox() {
  return static_cast<bool>(testsupport::insideSystemdBox());
}

ProcessOutcome run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                   const std::vector<std::string>& env) {
  ProcessOptions o;
  o.timeout = limit;
  o.extraEnv = env;
  auto r = runCaptured(argv, o);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error().text();
  // Exit code -1 marks a program that did not start, with the reason as its output, so callers can
  // go on.
  if (!r.ok()) return ProcessOutcome{-1, 0, false, r.error().text()};
  EXPECT_FALSE(r->timedOut) << join(argv, " ") << " ran past " << limit.count() << " s";
  return *r;
}

std::string systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return trimSpace(run(argv).output);
}

void bootServices() {
  auto r = run({"/usr/bin/systemctl", "start", "dbus.service", "systemd-logind.service"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  if (run({"/usr/bin/id", "tester"}).exitCode != 0) {
    ASSERT_EQ(run({"/usr/sbin/useradd", "-m", "tester"}).exitCode, 0);
  }
}

std::string builtProgram(const std::string& name) {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b && *b ? b : ".") + "/bin/" + name;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return testsupport::waitFor(pred, limit, 50ms);
}

std::string activeSession() {
  return trimSpace(
      run({"/usr/bin/loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"}).output);
}

SeatSession::SeatSession(const std::string& user) {
  // Read before su starts; otherwise the new session could not be told from one that was already
  // active.
  const std::string before = activeSession();
  Child::Options o;
  o.env = {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=x11", "XDG_SESSION_CLASS=user", "DISPLAY=:5"};
  // su keeps the environment: the session's programs know the display.
  su_ = std::make_unique<Child>("/bin/su",
                                std::vector<std::string>{user, "-c", "echo opened; read line"}, o);
  EXPECT_TRUE(su_->waitLine("opened", 30s)) << su_->output();
  EXPECT_TRUE(waitFor([&] {
    id_ = activeSession();
    return !id_.empty() && id_ != before;
  })) << "no new active session on seat0";
}

SeatSession::~SeatSession() {
  if (su_) close();
}

// Needs an open session, as su_ is empty afterwards; that also keeps the destructor from closing
// twice. Any line ends the shell's read, and logind has let go once show-session fails for the ID.
void SeatSession::close() {
  su_->send("bye");
  EXPECT_EQ(su_->wait(30s), 0) << su_->output();
  su_.reset();
  EXPECT_TRUE(waitFor([&] {
    return run({"/usr/bin/loginctl", "show-session", id_, "-p", "State", "--value"}).exitCode != 0;
  })) << "session "
      << id_ << " stays";
}

}  // namespace zevrin::install::testing
