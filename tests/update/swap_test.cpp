// The swap of the program file: a process ended at any of its steps leaves
// a program that starts, and the next start puts the files in order.
#include "update/program_swap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "update/durable_files.h"

namespace zevrin::update {
namespace {

using namespace testing;

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    files.exe = dir.file("zevrin-agent");
    writeProgram(files.exe, programText("1.0.0", 1000));
    writeProgram(dir.file("download"), programText("1.1.0", 1000));
  }

  // Runs swapExe(source) in a child process that ends at the named step
  // ("" runs it to its end); true when the child ended there.
  bool swapInChild(const std::string& source, const std::string& stopAt) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Error e = swapExe(files, source, [&](std::string_view step) {
        if (step == stopAt) ::_exit(7);
      });
      ::_exit(e.ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == (stopAt.empty() ? 0 : 7);
  }

  TempDir dir;
  ProgramFiles files;
};

TEST_F(Swap, EndedAtEachStepLeavesAProgramThatStarts) {
  struct Case {
    const char* stopAt;
    const char* running;  // what E answers afterwards
  };
  const Case cases[] = {
      {"new", "1.0.0"}, {"prev", "1.0.0"}, {"replaced", "1.1.0"}, {"old", "1.1.0"}, {"", "1.1.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ended at ") + c.stopAt);
    writeProgram(files.exe, programText("1.0.0", 1000));
    writeProgram(files.oldFile(), programText("0.9.0", 1000));
    ASSERT_TRUE(swapInChild(dir.file("download"), c.stopAt));
    EXPECT_EQ(answerOf(files.exe), c.running);
    // The next start, which knows whether the new version runs.
    const bool replaced = std::string(c.running) == "1.1.0";
    settleSwap(files, replaced);
    EXPECT_FALSE(exists(files.newFile()));
    EXPECT_FALSE(exists(files.newFile() + ".tmp"));
    EXPECT_FALSE(exists(files.prevFile()));
    // The fallback is the program that ran before once E was replaced, and
    // the older one untouched before that.
    EXPECT_EQ(answerOf(files.oldFile()), replaced ? "1.0.0" : "0.9.0");
  }
}

TEST_F(Swap, RollbackEndedAtEachStepLeavesAProgramThatStarts) {
  struct Case {
    const char* stopAt;
    const char* running;
    bool oldLeft;  // E.old still there (the next start keeps it)
  };
  const Case cases[] = {{"new", "1.1.0", true},
                        {"prev", "1.1.0", true},
                        {"replaced", "1.0.0", true},
                        {"old", "1.0.0", false},
                        {"", "1.0.0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ended at ") + c.stopAt);
    writeProgram(files.exe, programText("1.1.0", 1000));
    writeProgram(files.oldFile(), programText("1.0.0", 1000));
    ASSERT_TRUE(swapInChild(files.oldFile(), c.stopAt));
    EXPECT_EQ(answerOf(files.exe), c.running);
    EXPECT_EQ(exists(files.oldFile()), c.oldLeft);
    // A rollback never counts as a finished installation.
    settleSwap(files, false);
    EXPECT_FALSE(exists(files.newFile()));
    EXPECT_FALSE(exists(files.prevFile()));
    EXPECT_EQ(answerOf(files.exe), c.running);
  }
}

TEST_F(Swap, FailuresLeaveTheProgramAsItWas) {
  const std::string before = contentOf(files.exe);
  // No source.
  EXPECT_FALSE(swapExe(files, dir.file("none")).ok());
  // A folder where E.new goes.
  ASSERT_EQ(::mkdir(files.newFile().c_str(), 0700), 0);
  ASSERT_OK(writeFileAtomic(files.newFile() + "/x", "x"));
  EXPECT_FALSE(swapExe(files, dir.file("download")).ok());
  EXPECT_EQ(contentOf(files.exe), before);
  EXPECT_FALSE(exists(files.prevFile()));
  EXPECT_FALSE(exists(files.oldFile()));
}

TEST(DurableFiles, CopyAndRemove) {
  TempDir dir;
  ASSERT_OK(writeFileAtomic(dir.file("a"), "0123456789"));
  struct Case {
    int64_t limit;
    const char* want;
  };
  for (const Case& c :
       {Case{-1, "0123456789"}, Case{4, "0123"}, Case{0, ""}, Case{99, "0123456789"}}) {
    SCOPED_TRACE(c.limit);
    ASSERT_OK(copyFileN(dir.file("a"), dir.file("b"), c.limit, 0640));
    EXPECT_EQ(contentOf(dir.file("b")), c.want);
    EXPECT_FALSE(exists(dir.file("b.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_FALSE(copyFileN(dir.file("none"), dir.file("b"), -1).ok());
  EXPECT_EQ(contentOf(dir.file("b")), "0123456789");
  EXPECT_OK(removeRetry(dir.file("b")));
  EXPECT_FALSE(exists(dir.file("b")));
  EXPECT_OK(removeRetry(dir.file("b")));  // already gone
}

}  // namespace
}  // namespace zevrin::update
