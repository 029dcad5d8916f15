// The agent program against a hostile technician in headless Chromium: a
// live session whose control channel carries floods and malformed messages,
// further screen channels, channels opened and closed in a loop, and a
// backlog of resolution changes when the technician leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace std::chrono_literals;
using zt::AgentProcess;
using zt::ScriptServer;
using zt::ServerConn;

namespace {

// As for the hostile server: generous for an agent with one session, far
// below what the floods reach when kept without limit.
constexpr long kMaxResidentKiB = 200 * 1024;

struct HostileTechnician : ::testing::Test {
  std::string dir = zt::tempDir();
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(HostileTechnician, FloodsAndABacklogAtTheByeLeaveNothingBehind) {
  AgentProcess tech(ZEVRIN_NODE, {ZEVRIN_TECHNICIAN}, {});
  auto offer = tech.waitLine("^OFFER ", 30s);
  ASSERT_TRUE(offer) << tech.output();
  std::mutex mu;
  std::condition_variable cv;
  bool sendBye = false, answered = false;
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(R"({"type":"registered","id":"111222333","secret":"s"})"
            "\n");
    c.write(R"({"type":"connect","sid":"t1","password":"abcdefgh","technician":"Ana"})"
            "\n");
    if (!c.read()) return;  // "auth"
    c.write(R"({"type":"offer","sid":"t1","sdp":)" + offer->substr(6) + "}\n");
    std::optional<std::string> answer;
    while ((answer = c.read()) && answer->find("\"answer\"") == std::string::npos) {
    }
    if (!answer) return;
    auto sdp = nlohmann::json::parse(*answer).value("sdp", "");
    {
      std::unique_lock<std::mutex> lk(mu);
      answered = tech.writeLine("ANSWER " + nlohmann::json(sdp).dump());
      cv.notify_all();
      cv.wait_for(lk, 120s, [&] { return sendBye; });
    }
    c.write(R"({"type":"bye","sid":"t1"})"
            "\n");
    while (c.read()) {
    }
  });
  const char* asan = std::getenv("ASAN_OPTIONS");
  AgentProcess a(
      {"-demo", "-server", srv.url(), "-config", dir + "/agent.json", "-password", "abcdefgh"},
      {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
  ASSERT_TRUE(tech.waitLine("^OPEN$", 30s)) << a.output() << tech.output();
  ASSERT_TRUE(a.waitLine("\\*\\*\\* SPOJEN: Ana \\(ID \\+ lozinka\\) – sesija t1 \\*\\*\\*"))
      << a.output();

  // A screen channel streams; a second one is closed at once and the
  // session goes on.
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
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(answered);
    sendBye = true;
    cv.notify_all();
  }
  ASSERT_TRUE(a.waitLine("\\*\\*\\* ODSPOJEN: Ana – tehničar je prekinuo sesiju", 30s))
      << a.output();
  ASSERT_TRUE(tech.waitLine("^CLOSED$", 30s)) << tech.output();

  EXPECT_GT(a.pid(), 0) << "the agent ended";
  const long peak = a.memoryKiB("VmHWM");
  EXPECT_LT(peak, kMaxResidentKiB);
  std::string out = a.output();
  // Only the real key was held and released, in a line of its own size.
  EXPECT_NE(out.find("Otpuštene zaglavljene tipke: [KeyA], tipke miša: []\n"), std::string::npos)
      << out.substr(0, 2000);
  // The monitor went back last, and stays so: nothing of the backlog came
  // after the restore.
  size_t restore = out.find("Kraj sesije: vraćam izvornu rezoluciju DEMO2");
  ASSERT_NE(restore, std::string::npos) << out.substr(0, 2000);
  size_t last = out.rfind("DEMO: rezolucija DEMO2 -> ");
  EXPECT_GT(last, restore);
  EXPECT_EQ(out.substr(last, out.find('\n', last) - last), "DEMO: rezolucija DEMO2 -> 0x0");
  EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json"));
  tech.closeInput();
  EXPECT_EQ(tech.wait(20s), 0) << tech.output();
}

}  // namespace
