// Running programs with their output captured.
#include "core/process.h"

#include <gtest/gtest.h>

#include "support/expect_ok.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;

TEST(RunCaptured, ExitCodesOutputSignalsAndTimeOuts) {
  // Standard output and standard error in one buffer, arguments as given
  // (no shell word splitting of "a b").
  auto r = runCaptured({"/bin/sh", "-c", "printf '%s|' \"$1\"; echo err >&2; exit 3", "sh", "a b"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->output, "a b|err\n");
  // Or standard output alone.
  ProcessOptions out;
  out.stdoutOnly = true;
  r = runCaptured({"/bin/sh", "-c", "echo err >&2; echo out"}, out);
  ASSERT_OK(r);
  EXPECT_EQ(r->output, "out\n");

  // Standard input is empty; extra environment reaches the program.
  ProcessOptions env;
  env.extraEnv = {"ZEVRIN_PROCESS_TEST=ok"};
  r = runCaptured({"/bin/sh", "-c", "cat; printf %s \"$ZEVRIN_PROCESS_TEST\""}, env);
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "ok");

  r = runCaptured({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->signal, 15);

  // Killed after its time; a child that keeps the output open does not
  // hold the caller once the program itself has ended.
  ProcessOptions quick;
  quick.timeout = 200ms;
  r = runCaptured({"/bin/sh", "-c", "echo started; exec sleep 30"}, quick);
  ASSERT_OK(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(r->output, "started\n");
  ProcessOptions limit;
  limit.timeout = 20s;
  r = runCaptured({"/bin/sh", "-c", "sleep 3 & echo parent done"}, limit);
  ASSERT_OK(r);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "parent done\n");

  // Output beyond the cap is dropped, the program still runs to its end.
  r = runCaptured({"/bin/sh", "-c", "head -c 3000000 /dev/zero; exit 4"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(r->output.size(), kMaxProcessOutput);

  auto missing = runCaptured({"/nonexistent/program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "/nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace zevrin
