// The demo agent's inventory snapshots and restart answers against a
// scripted server on loopback, with the agent's telemetry schedule running
// 300 times faster (the first snapshot 67 ms after registering, then one
// every 3 s; 67 ms to 1.07 s after a later registration).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using zt::AgentProcess;
using zt::ScriptServer;
using zt::ServerConn;

namespace {

struct Conversation {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<nlohmann::json>> telemetry;  // per connection
  std::vector<std::string> replies;                    // "reboot" answers
  bool done = false;
};

// Reads until a message of type comes (its text); the "telemetry" ones on
// the way are kept for connection n.
std::optional<std::string> readUntil(ServerConn& c, Conversation& conv, size_t n,
                                     const std::string& type) {
  while (auto text = c.read()) {
    auto m = nlohmann::json::parse(*text, nullptr, false);
    if (!m.is_object()) continue;
    if (m.value("type", "") == "telemetry") {
      std::lock_guard<std::mutex> lk(conv.mu);
      conv.telemetry[n].push_back(m["data"]);
      conv.cv.notify_all();
    }
    if (m.value("type", "") == type) return text;
  }
  return std::nullopt;
}

TEST(AgentTelemetry, ProgramsAfterEachRegistrationOnlyTheHashInBetween) {
  Conversation conv;
  std::atomic<int> connection{0};
  ScriptServer srv([&](ServerConn& c) {
    int n = connection++;
    if (!c.read()) return;  // "register"
    {
      std::lock_guard<std::mutex> lk(conv.mu);
      conv.telemetry.resize(n + 1);
    }
    c.write(R"({"type":"registered","id":"123456789","secret":"s"})"
            "\n");
    if (n == 0) {
      // Two snapshots, a restart request, then the server drops the line.
      for (int i = 0; i < 2; ++i)
        if (!readUntil(c, conv, n, "telemetry")) return;
      c.write(R"({"type":"reboot","technician":"Ana","delay":30,"token":"r1"})"
              "\n");
      auto reply = readUntil(c, conv, n, "reboot");
      if (!reply) return;
      {
        std::lock_guard<std::mutex> lk(conv.mu);
        conv.replies.push_back(*reply);
      }
      c.close();
      return;
    }
    readUntil(c, conv, n, "telemetry");
    {
      std::lock_guard<std::mutex> lk(conv.mu);
      conv.done = true;
      conv.cv.notify_all();
    }
    while (c.read()) {
    }
  });
  zevrin::testsupport::TempDir tmp("proc");
  std::string dir = tmp.path();
  {
    AgentProcess a({"-demo", "-v", "-server", srv.url(), "-config", dir + "/agent.json"},
                   {"ZEVRIN_TELEMETRY_TIME_SCALE=300"});
    std::unique_lock<std::mutex> lk(conv.mu);
    ASSERT_TRUE(conv.cv.wait_for(lk, 30s, [&] { return conv.done; })) << a.output();
    EXPECT_TRUE(a.waitLine("Demo: restart zatražio Ana \\(odgoda 30 s, otkazivanje false\\)"));
  }
  std::filesystem::remove_all(dir);

  ASSERT_EQ(conv.telemetry.size(), 2u);
  ASSERT_GE(conv.telemetry[0].size(), 2u);
  const auto& first = conv.telemetry[0][0];
  const auto& second = conv.telemetry[0][1];
  ASSERT_TRUE(first.contains("programs")) << first.dump().substr(0, 400);
  EXPECT_GT(first["programs"].size(), 0u);
  EXPECT_EQ(first.value("agentVersion", ""), "0.6.6");
  EXPECT_EQ(first.value("arch", ""), "amd64");
  EXPECT_FALSE(second.contains("programs")) << second.dump().substr(0, 400);
  EXPECT_EQ(second.value("programsHash", ""), first.value("programsHash", "x"));
  ASSERT_EQ(conv.telemetry[1].size(), 1u);
  EXPECT_TRUE(conv.telemetry[1][0].contains("programs"));
  ASSERT_EQ(conv.replies.size(), 1u);
  EXPECT_EQ(conv.replies[0], R"({"type":"reboot","token":"r1","ok":true})"
                             "\n");
}

}  // namespace
