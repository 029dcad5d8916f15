// The agent program against a hostile technician in headless Chromium: a
// live session whose control channel carries floods and malformed messages,
// further screen channels, channels opened and closed in a loop, and a
// backlog of resolution changes when the technician leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using zt::AgentProcess;
using zt::kMaxResidentKiB;
using zt::ScriptServer;
using zt::ServerConn;

namespace {

struct HostileTechnician : ::testing::Test {
  zevrin::testsupport::TempDir tmp{"proc"};
  std::string dir = tmp.path();
};

// Ana floods and misbehaves while Bruno, a technician in a session of his
// own on the same agent, works as usual: his screen keeps coming, his keys
// and resolution changes are carried out, and Ana's end releases and
// restores only what was hers.
TEST_F(HostileTechnician, FloodsAndABacklogAtTheByeLeaveNothingBehind) {
  AgentProcess tech(ZEVRIN_NODE, {ZEVRIN_TECHNICIAN}, {});
  AgentProcess good(ZEVRIN_NODE, {ZEVRIN_TECHNICIAN}, {});
  auto offer = tech.waitLine("^OFFER ", 30s);
  ASSERT_TRUE(offer) << tech.output();
  auto goodOffer = good.waitLine("^OFFER ", 30s);
  ASSERT_TRUE(goodOffer) << good.output();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> byes;  // sids the server is to end, in order
  bool answered = false, over = false;
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(R"({"type":"registered","id":"111222333","secret":"s"})"
            "\n");
    bool ok = zt::connectTechnician(c, "t1", "Ana", offer->substr(6), tech) &&
              zt::connectTechnician(c, "t2", "Bruno", goodOffer->substr(6), good);
    std::unique_lock<std::mutex> lk(mu);
    answered = ok;
    cv.notify_all();
    for (size_t sent = 0; ok;) {
      cv.wait_for(lk, 120s, [&] { return over || byes.size() > sent; });
      if (byes.size() == sent) break;
      c.write(R"({"type":"bye","sid":")" + byes[sent++] + "\"}\n");
    }
    lk.unlock();
    while (c.read()) {
    }
  });
  auto bye = [&](const std::string& sid) {
    std::lock_guard<std::mutex> lk(mu);
    byes.push_back(sid);
    cv.notify_all();
  };
  struct Over {
    std::function<void()> f;
    ~Over() { f(); }
  } endScript{[&] {
    std::lock_guard<std::mutex> lk(mu);
    over = true;
    cv.notify_all();
  }};
  const char* asan = std::getenv("ASAN_OPTIONS");
  AgentProcess a(
      {"-demo", "-server", srv.url(), "-config", dir + "/agent.json", "-password", "abcdefgh"},
      {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
  ASSERT_TRUE(tech.waitLine("^OPEN$", 30s)) << a.output() << tech.output();
  ASSERT_TRUE(good.waitLine("^OPEN$", 30s)) << a.output() << good.output();
  ASSERT_TRUE(a.waitLine("\\*\\*\\* SPOJEN: Ana \\(ID \\+ lozinka\\) – sesija t1 \\*\\*\\*"))
      << a.output();
  ASSERT_TRUE(a.waitLine("\\*\\*\\* SPOJEN: Bruno \\(ID \\+ lozinka\\) – sesija t2 \\*\\*\\*"))
      << a.output();
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(answered);
  }
  ASSERT_TRUE(good.writeLine("OPENCH screen"));
  ASSERT_TRUE(good.waitLine("^CHDATA screen 1$", 20s)) << good.output();
  ASSERT_TRUE(good.writeLine(R"(SEND {"t":"k","c":"KeyB","d":true})"));

  ASSERT_TRUE(tech.writeLine("OPENCH screen"));
  ASSERT_TRUE(tech.waitLine("^CHDATA screen 1$", 20s)) << tech.output();
  ASSERT_TRUE(tech.writeLine("OPENCH screen"));
  ASSERT_TRUE(tech.waitLine("^CHCLOSED screen 2$", 20s)) << tech.output() << a.output();
  EXPECT_TRUE(a.waitLine("Sesija t1: drugi kanal slike je odbijen"));

  // Channels opened and closed in a loop.
  ASSERT_TRUE(tech.writeLine("CHURN file 150"));
  ASSERT_TRUE(tech.waitLine("^CHURNED 150$", 60s)) << tech.output();

  // Floods and malformed messages on "ctrl": ever new key names held down,
  // deep nesting, wrong types, text over its bound.
  ASSERT_TRUE(tech.writeLine(R"(SENDMANY 20000 {"t":"k","c":"Tipka#","d":true})"));
  ASSERT_TRUE(tech.waitLine("^SENT 20000$", 30s));
  ASSERT_TRUE(tech.writeLine("SEND " + std::string(30000, '[') + std::string(30000, ']')));
  for (const char* bad :
       {R"({"t":"res","display":"1","w":640})", R"({"t":7})", R"({"t":"k","c":["KeyA"],"d":true})",
        R"({"t":"cfg","codecs":"h264"})", R"({"t":"m","x":1e300,"y":-1e300})"})
    ASSERT_TRUE(tech.writeLine(std::string("SEND ") + bad));
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "ž";
  ASSERT_TRUE(tech.writeLine(R"(SEND {"t":"txt","s":")" + text + "\"}"));
  ASSERT_TRUE(a.waitLine("demo: primljen tekst .* … \\[redak skraćen: ", 20s)) << a.output();

  // A key held, then a backlog of resolution changes that the agent is
  // still working through when the technician leaves.
  ASSERT_TRUE(tech.writeLine(R"(SEND {"t":"k","c":"KeyA","d":true})"));
  ASSERT_TRUE(tech.writeLine(R"(SENDMANY 400 {"t":"res","display":1,"w":640,"h":480,"n":#})"));
  ASSERT_TRUE(tech.waitLine("^SENT 400$", 30s));
  ASSERT_TRUE(a.waitLine("DEMO: rezolucija DEMO2 -> 640x480", 20s)) << a.output();
  // Meanwhile Bruno's screen goes on.
  ASSERT_TRUE(good.writeLine("AWAIT during 1 20"));
  ASSERT_TRUE(good.waitLine("^AWAITED during$", 30s)) << good.output();
  bye("t1");
  ASSERT_TRUE(a.waitLine("\\*\\*\\* ODSPOJEN: Ana – tehničar je prekinuo sesiju", 30s))
      << a.output();
  ASSERT_TRUE(tech.waitLine("^CLOSED$", 30s)) << tech.output();

  EXPECT_GT(a.pid(), 0) << "the agent ended";
  std::string out = a.output();
  // Only the real key was held and released, in a line of its own size;
  // Bruno's key is his own and still held.
  EXPECT_NE(out.find("Otpuštene zaglavljene tipke: [KeyA], tipke miša: []\n"), std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(out.find("KeyB"), std::string::npos) << out.substr(0, 2000);
  // The monitor went back last, and stays so: nothing of the backlog came
  // after the restore.
  size_t restore = out.find("Kraj sesije: vraćam izvornu rezoluciju DEMO2");
  ASSERT_NE(restore, std::string::npos) << out.substr(0, 2000);
  size_t last = out.rfind("DEMO: rezolucija DEMO2 -> ");
  EXPECT_GT(last, restore);
  EXPECT_EQ(out.substr(last, out.find('\n', last) - last), "DEMO: rezolucija DEMO2 -> 0x0");
  EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json"));

  // Bruno's session is untouched by all of it: its screen still comes, and
  // its control messages are carried out after Ana's were cut off.
  ASSERT_TRUE(good.writeLine("AWAIT after 1 20"));
  ASSERT_TRUE(good.waitLine("^AWAITED after$", 30s)) << good.output();
  ASSERT_TRUE(good.writeLine(R"(SEND {"t":"res","display":0,"w":1024,"h":576})"));
  ASSERT_TRUE(good.waitLine(R"(^CTRL .*"name":"DEMO1",.*"changed":true)", 15s)) << good.output();
  EXPECT_TRUE(a.waitLine("DEMO: rezolucija DEMO1 -> 1024x576"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/resolution-restore.json"));
  bye("t2");
  ASSERT_TRUE(a.waitLine("\\*\\*\\* ODSPOJEN: Bruno – tehničar je prekinuo sesiju", 30s))
      << a.output();
  EXPECT_TRUE(a.waitLine("Otpuštene zaglavljene tipke: \\[KeyB\\], tipke miša: \\[\\]$"))
      << a.output();
  EXPECT_TRUE(a.waitLine("DEMO: rezolucija DEMO1 -> 0x0"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json"));
  EXPECT_LT(a.memoryKiB("VmHWM"), kMaxResidentKiB);
  for (AgentProcess* b : {&tech, &good}) {
    b->closeInput();
    EXPECT_EQ(b->wait(20s), 0) << b->output();
  }
}

}  // namespace
