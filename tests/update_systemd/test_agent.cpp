// The agent program as the update tests release it: the test's signing key,
// short update times, a service that kills itself at the step of an
// installation that the test names in the data folder's "test-kill-at", and
// (in the build that stands for a broken release) a service that fails right
// after it has counted its start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/memory.h"
#include "install/layout.h"
#include "program_hooks.h"
#include "test_update_key.h"

int main(int argc, char** argv) {
  using namespace zevrin;
  using namespace std::chrono_literals;
  setMemoryPolicy();  // as the released program
  std::vector<std::string> args(argv + 1, argv + argc);
  update::Settings s;
  s.publicKey = ZEVRIN_TEST_UPDATE_KEY;
  s.firstCheck = 2s;
  s.checkPeriod = 2s;
  s.checkJitter = 1s;
  s.healthPeriod = 1s;
  s.confirmUptime = 5s;
  s.confirmAnyway = 60s;
  s.atStep = [](std::string_view step) {
    const std::string order = install::dataDir() + "/test-kill-at";
    auto named = readFile(order);
    if (!named.ok() || *named != step) return;
    ::unlink(order.c_str());
    ::kill(::getpid(), SIGKILL);
  };
  ProgramHooks hooks = agentProgramHooks(s);
#ifdef ZEVRIN_TEST_BROKEN_SERVICE
  auto settle = hooks.service.checkPendingUpdate;
  hooks.service.checkPendingUpdate = [settle](service::supervisor& sup) {
    if (settle(sup)) return true;
    ::_exit(70);
  };
#endif
  return programMain(args, hooks);
}
