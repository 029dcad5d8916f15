// The update cycle on a real supervisor (its children stand-ins that the
// test ends), against a release server of the test: installation, the
// failures that leave the installed program as it was, the count of starts
// of a new version, confirmation and rollback, and a process ended at each
// step of an installation.
#include "update/update_cycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/log.h"
#include "core/thread.h"
#include "fixture.h"
#include "support/log_capture.h"

namespace zevrin::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The console, with a session and nobody logged on (no tray).
class Seat : public service::ConsoleSeat {
 public:
  // The session has no user in these tests, so the counter of children stands at 1 while the
  // helper runs and at 0 when it does not.
  std::optional<std::string> activeSession() override { return "c1"; }
  Result<service::SessionUser> userOf(const std::string&) override { return service::errNoUser(); }
  std::vector<std::string> displayEnv(const std::string&) override { return {}; }
};

// A child that runs until it is ended.
class StandIn : public service::ChildProcess {
 public:
  // Counts itself in on creation and out exactly once, in terminate() or, if that was never
  // called, in the destructor. The flag ended_ keeps the two from both subtracting.
  explicit StandIn(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) {
    ++*running_;
  }
  ~StandIn() override {
    if (!ended_) --*running_;
  }
  pid_t pid() const override { return 4242; }
  // No value means still running, and 0 is the exit code after terminate(). This child never exits
  // by itself, so any drop in the count comes from the supervisor.
  std::optional<int> poll() override {
    if (ended_) return 0;
    return std::nullopt;
  }
  void terminate(std::chrono::milliseconds) override {
    if (!ended_) --*running_;
    ended_ = true;
  }

 private:
  std::shared_ptr<std::atomic<int>> running_;
  bool ended_ = false;
};

// Holds one installed program, one release server and one supervisor. A start of the service is
// played by a new UpdateCycle with the version that would be running, and what passes between
// starts is in the files of dir.
class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed program is text that answers with its version, so the tests can compare
    // contents byte by byte. The server's address reaches the update cycle only through
    // agent.json, as settings() names just the path.
    writeProgram(exe(), installed);
    ASSERT_OK(writeFileAtomic(dir.file("agent.json"),
                              "{\"server\": \"" + server.address() + "\", \"id\": \"123\"}"));
    newSupervisor();
  }
  void TearDown() override { sup->shutdown(); }

  // Plays a start of the service. The old supervisor is shut down before it is replaced, so its
  // children leave the shared count and the new one begins at 0 with no failures of its own.
  void newSupervisor() {
    if (sup) sup->shutdown();
    service::supervisor::Deps d;
    d.seat = std::make_shared<Seat>();
    d.clock = &clock;
    d.program = exe();
    d.config = dir.file("agent.json");
    d.logsDir = dir.path();
    d.spawn = [this](const service::ChildSpec&) -> Result<std::unique_ptr<service::ChildProcess>> {
      // Read at each start and not when the supervisor is made, so a test can set the flag at any
      // time.
      if (failStarts) return Error::make("ne može");
      return std::unique_ptr<service::ChildProcess>(std::make_unique<StandIn>(children));
    };
    // Only counts. Nothing is restarted here, so the test itself must go on with the next
    // version's settings.
    d.onRestart = [this] { ++restarts; };
    sup = std::make_unique<service::supervisor>(d);
  }

  // The version is the one the running process claims to be, independent of what lies at exe().
  // After an installation a test passes "1.1.0" to act as the new program.
  Settings settings(const std::string& version = "1.0.0") {
    Settings s;
    s.publicKey = releases.publicKey();
    s.version = version;
    s.exe = exe();
    s.dataDir = dir.path();
    s.config = dir.file("agent.json");
    s.clock = &clock;
    s.healthPeriod = 1ms;
    s.versionRunLimit = 5s;
    return s;
  }
  // A fresh cycle for each check, so nothing is remembered between checks except in the files and
  // in the supervisor.
  Error check() {
    UpdateCycle cycle(*sup, settings());
    net::HttpContext ctx;
    return cycle.checkUpdate(ctx);
  }
  std::string exe() const { return dir.file("zevrin-agent"); }
  std::string oldExe() const { return exe() + ".old"; }
  std::string pending() const { return pendingPath(dir.path()); }
  std::string failed() const { return failedPath(dir.path()); }
  bool downloadsGone() {
    std::error_code ec;
    // is_empty returns false and sets ec when the folder does not exist. The second operand,
    // evaluated after it, turns that into "nothing left".
    return std::filesystem::is_empty(dir.file("update"), ec) || ec;
  }
  void publishNew() { Releases::publish(server, release, program); }

  TempDir dir;
  ReleaseServer server;
  Releases releases;
  FakeClock clock;
  std::shared_ptr<std::atomic<int>> children = std::make_shared<std::atomic<int>>(0);
  bool failStarts = false;
  std::atomic<int> restarts{0};
  // Declared after the clock, the counters and failStarts, which it uses through pointers and
  // callbacks. Members are destroyed in reverse order, so it goes before them.
  std::unique_ptr<service::supervisor> sup;
  std::string installed = programText("1.0.0");
  std::string program = programText("1.1.0");
  // Signed from releases and program, which must therefore stand above it: members are initialised
  // in the order of declaration.
  release::Manifest release = releases.sign("1.1.0", program, "zevrin-agent-1.1.0");
};

TEST_F(Cycle, InstallsANewerReleaseWithTheChildrenStopped) {
  publishNew();
  // The helper starts on a tick and not when the supervisor is made. It has to run first, or the
  // test could not show that the installation ends it.
  sup->tick();
  ASSERT_EQ(children->load(), 1);
  testsupport::LogCapture log;
  ASSERT_OK(check());
  EXPECT_EQ(contentOf(exe()), program);
  // The replaced program stays beside the new one as the fallback for a rollback, until the update
  // is confirmed. The .new and .prev names exist only during the exchange.
  EXPECT_EQ(contentOf(oldExe()), installed);
  EXPECT_FALSE(exists(exe() + ".new"));
  EXPECT_FALSE(exists(exe() + ".prev"));
  EXPECT_TRUE(downloadsGone());
  auto m = readPending(pending());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->From, "1.0.0");
  EXPECT_EQ(m->To, "1.1.0");
  EXPECT_EQ(m->SHA256, release.SHA256);
  // An installation is not a start: the count rises only when the new version calls
  // checkPendingUpdate().
  EXPECT_EQ(m->Attempts, 0);
  EXPECT_FALSE(m->Committed);
  EXPECT_EQ(restarts.load(), 1);
  // The helper was ended and stays so until the service starts again.
  EXPECT_EQ(children->load(), 0);
  // An hour of service time is far beyond the waits between start attempts in these tests, so a
  // helper still at 0 is being held back and not merely delayed.
  clock.advance(1h);
  sup->tick();
  EXPECT_EQ(children->load(), 0);
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Dostupna je verzija 1.1.0 (trenutna 1.0.0), preuzimam"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Instalirana verzija 1.1.0, ponovno pokrećem servis"),
      lines.end());
}

TEST_F(Cycle, FailuresLeaveTheInstalledProgramRunningAndUnchanged) {
  std::string tampered = program;
  // One flipped bit keeps the length, so the size check passes and only the digest can tell the
  // difference.
  tampered[100] ^= 1;
  const release::Manifest older = releases.sign("0.9.0", programText("0.9.0"), "old");
  release::Manifest tamperedManifest = release;
  // The digest matches the tampered program, but the signature was made over the old digest. The
  // refusal must come from the signature, before any program is fetched.
  tamperedManifest.SHA256 = release::sha256Hex(tampered);
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* error;    // the start of the error ("" for none)
    bool recordedFailed;  // update-failed.json names the release afterwards
  };
  const Case cases[] = {
      {"tampered manifest", [&] { Releases::publish(server, tamperedManifest, tampered); },
       "potpis ažuriranja nije ispravan", false},
      {"tampered program", [&] { Releases::publish(server, release, tampered); },
       "SHA-256 se ne slaže", false},
      {"wrong size", [&] { Releases::publish(server, release, program + "\n"); }, "veličina ",
       false},
      {"older release", [&] { Releases::publish(server, older, programText("0.9.0")); }, "", false},
      {"program answering another version",
       [&] {
         // Signed as 1.1.0 with the right size and digest, so it passes each check on the file and
         // fails only when it is run and answers 1.0.9. That fault lies in the release itself, so
         // it is recorded and not tried again.
         const std::string liar = programText("1.0.9");
         Releases::publish(server, releases.sign("1.1.0", liar, "zevrin-agent-1.1.0"), liar);
       },
       "nova verzija se ne javlja ispravno (\"1.0.9\", <nil>) – preskačem je", true},
      {"program failing",
       [&] {
         // Gives the right version but exits with 3: the answer alone is not enough, the exit code
         // must be 0 too.
         const std::string bad = "#!/bin/sh\necho 1.1.0\nexit 3\n";
         Releases::publish(server, releases.sign("1.1.0", bad, "zevrin-agent-1.1.0"), bad);
       },
       "nova verzija se ne javlja ispravno (\"1.1.0\", ", true},
      {"no program",
       [&] { server.putBody("/agent/latest.json", release::encodeManifest(release)); },
       "zevrin-agent-1.1.0: HTTP 404", false},
  };
  // One tick for all cases. The helper started here must survive every failure, so a release has
  // to be downloaded and tried out before the children are stopped.
  sup->tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(failed().c_str());
    // Files of the case before must go, or the "no program" case would find a program left on the
    // server and not get its 404.
    server.remove("/agent/zevrin-agent-1.1.0");
    server.remove("/agent/old");
    c.publish();
    Error e = check();
    if (*c.error == '\0') {
      EXPECT_OK(e);
    } else {
      ASSERT_FALSE(e.ok());
      // Compares only the start of the text, since the rest can hold sizes or system messages.
      // rfind with position 0 gives 0 just when the text begins with c.error.
      EXPECT_EQ(e.text().rfind(c.error, 0), 0u) << e.text();
    }
    EXPECT_EQ(contentOf(exe()), installed);
    EXPECT_FALSE(exists(oldExe()));
    EXPECT_FALSE(exists(pending()));
    EXPECT_TRUE(downloadsGone());
    EXPECT_EQ(exists(failed()), c.recordedFailed);
    // The counter is not reset between cases, so 0 here covers all the cases so far.
    EXPECT_EQ(restarts.load(), 0);
    // The helper kept running.
    EXPECT_EQ(children->load(), 1);
  }
}

TEST_F(Cycle, FullDiskLeavesTheInstalledProgramUnchanged) {
  publishNew();
  struct sigaction ignore {
  }, saved{};
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG and the code under test sees an ordinary error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // Only the soft limit is lowered, to 65536 bytes. The hard limit stays, so the process may raise
  // its own limit again. The program must be larger than this for the test to mean anything.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = check();
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  // Limit and signal handling are restored before the first expectation, so a failure here cannot
  // spoil the file writes of later tests.
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(contentOf(exe()), installed);
  EXPECT_FALSE(exists(pending()));
  EXPECT_TRUE(downloadsGone());
}

TEST_F(Cycle, AReleaseRecordedAsFailedIsNeverDownloaded) {
  publishNew();
  // Recorded with the digest in the other letter case.
  std::string upper = release.SHA256;
  // toupper is undefined for negative values, which a plain char can hold, so the character goes
  // through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_OK(writeFailed(failed(), {"1.1.0", upper}));
  testsupport::LogCapture log;
  ASSERT_OK(check());
  EXPECT_EQ(contentOf(exe()), installed);
  // The manifest is still read, as it carries the digest to compare, but no request for the
  // program follows. The skip is also silent, or each periodic check would add a line to the log.
  for (const auto& t : server.targets()) EXPECT_EQ(t, "/agent/latest.json");
  EXPECT_EQ(log.text(), "");
  // Another build of the same version is.
  const std::string rebuilt = programText("1.1.0", 1000);
  // Same version, other bytes and so another digest. The record blocks one build and not the whole
  // version, so a rebuilt release can still be installed.
  Releases::publish(server, releases.sign("1.1.0", rebuilt, "zevrin-agent-1.1.0"), rebuilt);
  ASSERT_OK(check());
  EXPECT_EQ(contentOf(exe()), rebuilt);
}

// Starts of the new version count; the fourth rolls it back, records it as
// failed, and the previous program runs again.
TEST_F(Cycle, ANewVersionThatDoesNotStartIsRolledBackAtItsFourthStart) {
  publishNew();
  ASSERT_OK(check());
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    // Each round is a separate process start for the cycle. The count survives because it is
    // written to the marker: 1, 2, 3.
    UpdateCycle next(*sup, settings("1.1.0"));
    EXPECT_FALSE(next.checkPendingUpdate());
    auto m = readPending(pending());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Attempts, start);
    // A value from watch() means the update is still on probation and this version has to prove
    // itself.
    ASSERT_TRUE(next.watch());
  }
  testsupport::LogCapture log;
  UpdateCycle fourth(*sup, settings("1.1.0"));
  // The marker already holds 3 attempts, so this start does not count but rolls back. True tells
  // the caller that the program on disk has been exchanged and this process should not go on.
  EXPECT_TRUE(fourth.checkPendingUpdate());
  EXPECT_EQ(log.messages()[0], "Verzija 1.1.0 se ne pokreće (3 pokušaja): vraćam 1.0.0");
  EXPECT_EQ(contentOf(exe()), installed);
  EXPECT_FALSE(exists(oldExe()));
  EXPECT_FALSE(exists(pending()));
  auto f = readFailed(failed());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (failedUpdate{"1.1.0", release.SHA256}));
  // The previous program starts as usual and does not take the release again.
  UpdateCycle back(*sup, settings("1.0.0"));
  EXPECT_FALSE(back.checkPendingUpdate());
  EXPECT_FALSE(back.watch());
  // The release is still published and newer than 1.0.0, so only the record written by the
  // rollback keeps it from being installed again and again.
  ASSERT_OK(check());
  EXPECT_EQ(contentOf(exe()), installed);
}

TEST_F(Cycle, ConfirmedOnceTheHelperStaysUp) {
  publishNew();
  ASSERT_OK(check());
  // The supervisor that took part in the installation keeps its helper ended, so a new one is
  // needed before a tick can start it.
  newSupervisor();  // the service started again
  UpdateCycle next(*sup, settings("1.1.0"));
  ASSERT_FALSE(next.checkPendingUpdate());
  ASSERT_TRUE(next.watch());
  sup->tick();
  ASSERT_EQ(children->load(), 1);
  // The helper has now run for two minutes by the service's clock without a failed start, which is
  // enough for the confirmation.
  clock.advance(120s);
  testsupport::LogCapture log;
  next.commitWhenHealthy(*next.watch());
  EXPECT_EQ(log.messages()[0], "Verzija 1.1.0 radi – ažuriranje potvrđeno");
  EXPECT_FALSE(exists(pending()));
  // The fallback goes with the marker: after the confirmation there is nothing to roll back to. No
  // restart is asked for, so the counter stays at the one from the installation.
  EXPECT_FALSE(exists(oldExe()));
  EXPECT_EQ(contentOf(exe()), program);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(Cycle, RolledBackWhenTheHelperCannotStart) {
  publishNew();
  ASSERT_OK(check());
  failStarts = true;
  newSupervisor();
  UpdateCycle next(*sup, settings("1.1.0"));
  ASSERT_FALSE(next.checkPendingUpdate());
  for (int i = 0; i < 5; ++i) {
    // Each step is longer than the wait before the next attempt, so every tick tries once and five
    // ticks give the five failed starts expected below.
    clock.advance(11s);
    sup->tick();
  }
  EXPECT_EQ(sup->health().startFails, 5);
  next.commitWhenHealthy(*next.watch());
  EXPECT_EQ(restarts.load(), 2);  // after the installation, and after the rollback
  EXPECT_EQ(contentOf(exe()), installed);
  EXPECT_FALSE(exists(pending()));
  // A rollback for a helper that does not start is recorded like one for a version that does not
  // start, so the release is not taken again.
  auto f = readFailed(failed());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Version, "1.1.0");
}

TEST_F(Cycle, MarkersOfOtherVersionsAndConfirmedOnesAtStart) {
  struct Case {
    const char* name;
    // Fields in order: from, to, digest, attempts, time, committed. The first marker leads to
    // 1.0.5, which is not the version running, so it is dropped and the old program left alone.
    // The second leads to the running 1.0.0 and is confirmed, so its cleanup is finished and the
    // old program goes too.
    pendingUpdate marker;
    bool oldKept;
  };
  const auto now = std::chrono::system_clock::now();
  const Case cases[] = {
      {"another version, unconfirmed", {"0.9.0", "1.0.5", "ab", 2, now, false}, true},
      {"confirmed", {"0.9.0", "1.0.0", "ab", 1, now, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProgram(oldExe(), programText("0.9.0"));
    ASSERT_OK(writePending(pending(), c.marker));
    UpdateCycle start(*sup, settings("1.0.0"));
    EXPECT_FALSE(start.checkPendingUpdate());
    EXPECT_FALSE(start.watch());
    EXPECT_FALSE(exists(pending()));
    EXPECT_EQ(exists(oldExe()), c.oldKept);
    EXPECT_EQ(contentOf(exe()), installed);
  }
}

// A service ended at each step of an installation: the program in place
// starts, and the next start of whichever version runs settles the files
// (a new version counts its start, the old one forgets the update).
TEST_F(Cycle, EndedAtEachStepOfAnInstallation) {
  struct Case {
    // Name of the step at which the process ends. The program in place changes only at "replaced",
    // so the three steps before it leave 1.0.0 to start and the two from there on 1.1.0.
    const char* stopAt;
    const char* running;
  };
  const Case cases[] = {{"pending", "1.0.0"},
                        {"new", "1.0.0"},
                        {"prev", "1.0.0"},
                        {"replaced", "1.1.0"},
                        {"old", "1.1.0"}};
  publishNew();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ended at ") + c.stopAt);
    // Each case begins with the old program in place and neither fallback nor marker, whatever the
    // case before left.
    writeProgram(exe(), installed);
    ::unlink(oldExe().c_str());
    ::unlink(pending().c_str());
    // The installation runs in a child process, so ending it leaves the test alive with just the
    // files to look at. Changes the child makes to its copy of the fixture's counters are not seen
    // here.
    pid_t pid = ::fork();
    if (pid == 0) {
      Settings s = settings();
      const std::string stop = c.stopAt;
      s.atStep = [stop](std::string_view step) {
        // _exit runs no destructors, as with a killed process. It also keeps the child from
        // deleting the temporary folder that the parent still uses.
        if (step == stop) ::_exit(7);
      };
      UpdateCycle cycle(*sup, s);
      net::HttpContext ctx;
      Error e = cycle.checkUpdate(ctx);
      ::_exit(e.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // 7 proves that the named step was reached. 0 or 1 would mean that the check ran to its end
    // without stopping there.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    ASSERT_EQ(answerOf(exe()), c.running);
    UpdateCycle start(*sup, settings(c.running));
    EXPECT_FALSE(start.checkPendingUpdate());
    // Half-finished files are cleared by the first start, whichever version makes it.
    EXPECT_FALSE(exists(exe() + ".new"));
    EXPECT_FALSE(exists(exe() + ".prev"));
    if (std::string(c.running) == "1.1.0") {
      auto m = readPending(pending());
      ASSERT_TRUE(m);
      // The marker was written before the program was exchanged, so the new version finds it and
      // counts this start as its first.
      EXPECT_EQ(m->Attempts, 1);
      EXPECT_EQ(contentOf(oldExe()), installed) << "no fallback to roll back to";
    } else {
      EXPECT_EQ(contentOf(exe()), installed);
      EXPECT_FALSE(exists(pending()));
    }
  }
}

// The loop on its own task, with checks every few milliseconds.
class Loop : public Cycle {
 protected:
  // Runs updateLoop() on another thread with a copy of the settings. The flag ended is set after
  // the loop returns, so a test can wait for it with a time limit before join(), which has none.
  void start(Settings s) {
    s.firstCheck = 5ms;
    s.checkPeriod = 5ms;
    s.checkJitter = 5ms;
    loop = Thread([this, s] {
      UpdateCycle cycle(*sup, s);
      cycle.updateLoop();
      ended = true;
    });
  }
  // Ends the service: the loop must end with it.
  void stop() {
    // The shutdown of the supervisor is the only signal the loop gets. The supervisor object
    // itself must stay until the join, as the loop refers to it.
    sup->shutdown();
    ASSERT_TRUE(waitUntil([&] { return ended.load(); })) << "the loop outlived the service";
    loop.join();
  }
  std::atomic<bool> ended{false};
  Thread loop;
};

TEST_F(Loop, WithoutKeyEndsAtOnce) {
  testsupport::LogCapture log;
  Settings s = settings();
  s.publicKey = "";
  start(s);
  // The loop returns by itself here, with no shutdown of the supervisor.
  ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
  loop.join();
  EXPECT_EQ(log.messages()[0], "Automatsko ažuriranje isključeno (verzija bez ključa)");
}

TEST_F(Loop, WaitsForAnUpdateOnProbationAndDropsAStaleMarker) {
  publishNew();
  // The running version's marker, written by an update that this service
  // has not confirmed yet.
  ASSERT_OK(writePending(pending(), {"0.9.0", "1.0.0", "ab", 1, std::chrono::system_clock::now()}));
  testsupport::LogCapture log;
  start(settings());
  // With a first check and jitter of 5 ms each, many checks would fit into 200 ms of real time. An
  // empty list of requests therefore means that the loop is waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.targets().empty()) << "checked during the probation";
  EXPECT_TRUE(exists(pending()));
  // After 960 s of service time the marker is stale.
  clock.advance(961s);
  // The same loop that drops the marker goes on to check and installs 1.1.0, so one restart is
  // asked for without the loop being started again.
  ASSERT_TRUE(waitUntil([&] { return restarts.load() == 1; })) << log.text();
  EXPECT_EQ(log.messages()[0], "Zaostala oznaka ažuriranja na 1.0.0 – brišem je");
  EXPECT_EQ(contentOf(exe()), program);
  stop();
}

TEST_F(Loop, AStopEndsADownloadUnderWay) {
  testsupport::Reply held;
  held.body = program;
  // The server takes the request but holds the reply back, so the download cannot finish by
  // itself.
  held.hold = true;
  server.putBody("/agent/latest.json", release::encodeManifest(release));
  server.put("/agent/zevrin-agent-1.1.0", held);
  testsupport::LogCapture log;
  start(settings());
  // The first request is for the manifest and the second for the program, so from two on the
  // download is under way.
  ASSERT_TRUE(waitUntil([&] { return server.targets().size() >= 2; }));
  // Passes only if the shutdown breaks off the waiting download. The interrupted check then cleans
  // up and logs an error like any other failed one.
  stop();
  EXPECT_EQ(contentOf(exe()), installed);
  EXPECT_TRUE(downloadsGone());
  EXPECT_FALSE(exists(pending()));
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_NE(log.text().find("Ažuriranje: "), std::string::npos) << log.text();
}

TEST(UpdateFiles, MarkersAsWrittenAndRead) {
  TempDir dir;
  // The time has nanoseconds, 1700000000.123456789 s, and the digest mixed case. Both must come
  // back unchanged, as the whole marker is compared below.
  pendingUpdate p{
      "0.6.6", "0.7.0", "AbC", 2, std::chrono::system_clock::time_point(1700000000123456789ns),
      false};
  ASSERT_OK(writePending(pendingPath(dir.path()), p));
  const std::string text = contentOf(pendingPath(dir.path()));
  // committed is left out of the file while it is false, so a marker without the field reads as
  // unconfirmed.
  EXPECT_EQ(text.find("committed"), std::string::npos);
  EXPECT_NE(text.find("\n  \"attempts\": 2,\n"), std::string::npos) << text;
  auto back = readPending(pendingPath(dir.path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  p.Committed = true;
  ASSERT_OK(writePending(pendingPath(dir.path()), p));
  EXPECT_EQ(readPending(pendingPath(dir.path())), p);

  ASSERT_OK(writeFailed(failedPath(dir.path()), {"0.7.0", "abc"}));
  // This file is written on one line, unlike the indented marker above. The exact text is
  // compared, so order and spelling of the fields are fixed.
  EXPECT_EQ(contentOf(failedPath(dir.path())), "{\"version\":\"0.7.0\",\"sha256\":\"abc\"}");
  // Missing or garbled files read as none.
  for (const char* bad : {"", "{", "[]", "{\"attempts\": \"x\"}", "{\"time\": \"yesterday\"}"}) {
    SCOPED_TRACE(bad);
    // The samples cover no content, broken JSON, a wrong top-level type, a wrong field type and an
    // unreadable time. One bad field makes the whole marker count as absent.
    ASSERT_OK(writeFileAtomic(pendingPath(dir.path()), bad));
    EXPECT_FALSE(readPending(pendingPath(dir.path())));
  }
  EXPECT_FALSE(readFailed(dir.file("none")));
}

}  // namespace
}  // namespace zevrin::update
