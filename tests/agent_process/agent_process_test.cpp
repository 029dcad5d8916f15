// The agent program against scripted servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/temp_dir.h"
#include "x11/xvfb.h"

using namespace std::chrono_literals;
using zt::AgentProcess;
using zt::ScriptServer;
using zt::ServerConn;

namespace {

// Runs the agent as a separate process against servers scripted in the test, and checks what it
// logs, sends, saves and exits with. A handler lambda usually reads the registration, replies with
// canned JSON lines and then reads until the agent goes away, while the test body waits for log
// lines. Handlers hand their results to the body through locked vectors and atomics. Locals are
// destroyed in reverse order, so what a handler captures is declared before its server, and the
// server before the agent.
std::string registeredJson(const std::string& id, const std::string& secret,
                           const std::string& extra = "") {
  // The extra text lands inside the object, so it must begin with its own comma: `,"server":"x"`
  // gives `..."secret":"s","server":"x"}`. Nothing is escaped, so the arguments must already be
  // valid inside a JSON string. The newline ends the message.
  return R"({"type":"registered","id":")" + id + R"(","secret":")" + secret + "\"" + extra + "}\n";
}

// Reads until the connection ends.
void drain(ServerConn& c) {
  while (c.read()) {
  }
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> registers;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    registers.push_back(s);
  }
  // Returns a copy made under the lock, and an empty string past the end, so a missing
  // registration doesn't index outside the vector.
  std::string at(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return i < registers.size() ? registers[i] : "";
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return registers.size();
  }
};

// The members depend on their order: dir is built from tmp, and config from dir. GoogleTest makes
// a new fixture for each test, so an identity is shared only by agents within one test.
struct ProcessTest : ::testing::Test {
  zevrin::testsupport::TempDir tmp{"proc"};
  std::string dir = tmp.path();
  std::string config = dir + "/agent.json";
  // The password is the one that later "connect" messages must carry. The config path is the same
  // on every call, so a second agent in a test starts from what the first one saved.
  std::vector<std::string> portable(const std::string& server) {
    return {"-demo", "-server", server, "-config", config, "-password", "abcdefgh"};
  }
};

TEST_F(ProcessTest, RegistersShowsTheBannerAndKeepsItsIdentity) {
  Recorder rec;
  ScriptServer srv([&](ServerConn& c) {
    auto reg = c.read();
    if (!reg) return;
    rec.add(*reg);
    // An agent that registers without an id is given a secret; one that already presents an id
    // gets an empty secret back.
    c.write(registeredJson("123456789", reg->find("\"id\"") == std::string::npos ? "s3cret" : ""));
    drain(c);
  });
  {
    AgentProcess a(portable(srv.url()));
    ASSERT_TRUE(
        a.waitLine("Spojen na server " + srv.url() + " \\(ID 123 456 789, managed=false\\)"))
        << a.output();
    std::string out = a.output();
    EXPECT_NE(out.find("    ID:      123 456 789\n    Lozinka: abcdefgh\n"), std::string::npos)
        << out;
    EXPECT_TRUE(
        a.waitLine("^\\d\\d:\\d\\d:\\d\\d Zevrin agent 0\\.6\\.6 \\(linux/amd64\\) – DEMO način$"));
  }
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(rec.at(0).rfind(R"({"type":"register","name":")", 0), 0u) << rec.at(0);
  // The closing brace and newline in the pattern pin "version" as the last key. The newline is a
  // separate literal because a raw string would keep the backslash.
  EXPECT_NE(rec.at(0).find(R"("os":"linux/amd64","version":"0.6.6"})"
                           "\n"),
            std::string::npos);
  EXPECT_NE(zt::readFileText(config).find("\"secret\": \"s3cret\""), std::string::npos);
  {
    AgentProcess a(portable(srv.url() + "/"));  // the same server, written differently
    ASSERT_TRUE(a.waitLine("Spojen na server"));
  }
  // The added slash did not hide the saved identity: the second run sends the id and secret from
  // the first.
  EXPECT_NE(rec.at(1).find(R"("id":"123456789","secret":"s3cret")"), std::string::npos)
      << rec.at(1);
  {
    // The port is unchanged, but the host is now written as localhost. The agent must treat that
    // as another server and not send it the stored id.
    std::string other = "ws://localhost:" + std::to_string(srv.port());
    AgentProcess a(portable(other));
    ASSERT_TRUE(a.waitLine("Spojen na server"));
  }
  EXPECT_EQ(rec.at(2).find("\"id\""), std::string::npos) << rec.at(2);
}

TEST_F(ProcessTest, RetriesAfterOneTwoAndFourSeconds) {
  // Closing without an answer makes every attempt fail, so the delay keeps growing.
  ScriptServer srv([](ServerConn& c) { c.close(); });
  AgentProcess a(portable(srv.url()));
  // The 4s line comes last, after waits of about 1 + 2 = 3 seconds. The two checks below therefore
  // rely on waitLine also finding lines that were printed earlier.
  ASSERT_TRUE(a.waitLine("ponovno za 4s", 15s)) << a.output();
  ASSERT_TRUE(a.waitLine("ponovno za 1s"));
  ASSERT_TRUE(a.waitLine("ponovno za 2s"));
  // The agent logs the delay before it waits, so the fourth connection is still some four seconds
  // away at this point.
  auto wait4 = std::chrono::steady_clock::now() + 10s;
  while (srv.accepted() < 4 && std::chrono::steady_clock::now() < wait4)
    std::this_thread::sleep_for(20ms);
  auto t = srv.acceptTimes();
  ASSERT_GE(t.size(), 4u);
  // Never earlier than the back-off, counted from one attempt to the next;
  // and the next attempt follows the wait that the agent logged within what
  // a loaded machine (sanitizer builds on two busy cores) adds to a dial.
  auto lines = a.lines();
  // Delay i lies between accepts i and i + 1. For i = 2, t[3] must be at least 3.85 s after t[2]
  // and less than 5.5 s after the "4s" line was logged.
  double want[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    double gap = std::chrono::duration<double>(t[i + 1] - t[i]).count();
    EXPECT_GE(gap, want[i] - 0.15) << i;
    std::string said = "ponovno za " + std::to_string(static_cast<int>(want[i])) + "s";
    auto l = std::find_if(lines.begin(), lines.end(),
                          [&](auto& e) { return e.second.find(said) != std::string::npos; });
    ASSERT_NE(l, lines.end()) << said;
    double after = std::chrono::duration<double>(t[i + 1] - l->first).count();
    EXPECT_LT(after, want[i] + 1.5) << i;
  }
}

TEST_F(ProcessTest, EnrolmentRefusalEndsThePortableAgent) {
  ScriptServer srv([](ServerConn& c) {
    if (!c.read()) return;
    c.write(R"({"type":"error","error":"enroll: nepoznat ključ tvrtke"})"
            "\n");
    drain(c);
  });
  AgentProcess a(portable(srv.url()));
  // Unlike a dropped connection, a refused enrolment is not retried: the process ends by itself
  // with code 1.
  EXPECT_EQ(a.wait(10s), 1);
  std::string out = a.output();
  EXPECT_NE(out.find("Server javlja grešku: enroll: nepoznat ključ tvrtke"), std::string::npos);
  EXPECT_NE(out.find("Prekidam: fatal: enroll: nepoznat ključ tvrtke"), std::string::npos) << out;
}

TEST_F(ProcessTest, OversizedAndMalformedFramesEndTheConnection) {
  // Counts connections that got as far as registering, which selects the bad reply each one
  // receives.
  std::atomic<int> n{0};
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    int i = n++;
    // 1,048,576 spaces and then "{}", with no newline: the message grows without ever being ended.
    if (i == 0) c.write(std::string(1 << 20, ' ') + "{}");
    if (i == 1) c.write("[\"not an object\"]\n");
    // Valid JSON with the right type, but the id is a number where a string belongs.
    if (i == 2)
      c.write(R"({"type":"registered","id":7})"
              "\n");
    if (i >= 3) c.write(registeredJson("555000111", "x"));
    drain(c);
  });
  AgentProcess a(portable(srv.url()));
  // Reaching this line takes three failed connections first. If the delays grow as in the retry
  // test, they add up to 1 + 2 + 4 = 7 seconds, hence the long limit.
  ASSERT_TRUE(a.waitLine("Spojen na server", 20s)) << a.output();
  // Three bad replies and one good one: each bad frame cost exactly one connection.
  EXPECT_EQ(srv.accepted(), 4);
  auto out = a.output();
  EXPECT_NE(out.find("ponovno za 1s"), std::string::npos);
  EXPECT_NE(out.find("neispravna poruka servera"), std::string::npos) << out;
}

TEST_F(ProcessTest, UsesTheProxyFromTheEnvironment) {
  ScriptServer srv([](ServerConn& c) {
    if (!c.read()) return;
    c.write(registeredJson("100200300", "p"));
    drain(c);
  });
  zt::ConnectProxy proxy(srv.port());
  // The .test domain is reserved and does not resolve in public DNS, so the agent has to reach the
  // server through the proxy, which is given the real port.
  std::string url = "ws://signal.test:" + std::to_string(srv.port());
  // Both spellings of the exemption list are emptied, so a value inherited from the machine cannot
  // bypass the proxy.
  AgentProcess a(portable(url), {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()),
                                 "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(a.waitLine("Spojen na server " + url)) << a.output();
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests()[0], "CONNECT signal.test:" + std::to_string(srv.port()) + " HTTP/1.1");
}

TEST_F(ProcessTest, CommandLine) {
  {
    AgentProcess a({"version"});
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(a.output(), "0.6.6\n");
  }
  {
    AgentProcess a({"nonsense"});
    // Usage errors, here and for the unknown flag below, exit with 2; a command that starts and
    // then fails exits with 1.
    EXPECT_EQ(a.wait(), 2);
    std::string out = a.output();
    EXPECT_EQ(out.rfind("Zevrin agent 0.6.6\n\n", 0), 0u);
    EXPECT_NE(out.find("\n  zevrin-agent status                 ID i stanje instaliranog agenta\n"),
              std::string::npos)
        << out;
  }
  {
    AgentProcess a({"-h"});
    EXPECT_EQ(a.wait(), 0);
    EXPECT_NE(a.output().find("najviše kadrova u sekundi"), std::string::npos);
  }
  {
    AgentProcess a({"-bogus"});
    EXPECT_EQ(a.wait(), 2);
  }
  {
    std::string cfg = dir + "/helper.json";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the agent opens it.
    std::ofstream(cfg) << R"({"server":"","id":"","secret":""})";
    AgentProcess a({"helper", "-config", cfg});
    EXPECT_EQ(a.wait(), 1);
    EXPECT_EQ(a.output(), "Greška: " + cfg + ": nema adrese servera\n");
  }
}

}  // namespace

namespace {

TEST_F(ProcessTest, KeepsItsIdWithTheReferenceServer) {
  uint16_t port;
  {
    zt::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is closed at the end of this block,
    // which frees the port for the server process started next.
    zt::tcp::acceptor a(io, zt::tcp::endpoint(zt::asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string url = "ws://" + listen;
  // Held by pointer so that the server can be stopped and replaced in the middle of the test.
  auto signal = std::make_unique<AgentProcess>(
      zt::signalBinary(),
      std::vector<std::string>{"-listen", listen, "-state", dir + "/signal.json"},
      std::vector<std::string>{});
  ASSERT_TRUE(signal->waitLine(listen)) << signal->output();
  std::string id;
  {
    AgentProcess a(portable(url));
    auto line = a.waitLine("^    ID:      \\d{3} \\d{3} \\d{3}$");
    ASSERT_TRUE(line) << a.output();
    // Keeps the whole banner line, label and spaces included; later runs must print exactly the
    // same line.
    id = *line;
    ASSERT_TRUE(a.waitLine("Spojen na server"));
  }
  {
    AgentProcess a(portable(url));
    ASSERT_TRUE(a.waitLine("Spojen na server")) << a.output();
    EXPECT_NE(a.output().find(id + "\n"), std::string::npos) << a.output();
  }
  // The server's state outlives the server.
  signal.reset();
  // Same address and same state file as before. The first server had to be destroyed beforehand,
  // or the port would still be taken.
  signal = std::make_unique<AgentProcess>(
      zt::signalBinary(),
      std::vector<std::string>{"-listen", listen, "-state", dir + "/signal.json"},
      std::vector<std::string>{});
  ASSERT_TRUE(signal->waitLine(listen));
  AgentProcess a(portable(url));
  ASSERT_TRUE(a.waitLine("Spojen na server")) << a.output();
  EXPECT_NE(a.output().find(id + "\n"), std::string::npos) << a.output();
}

TEST_F(ProcessTest, HelperFollowsAMoveWithinTheOperatorDomain) {
  zevrin::testing::Xvfb x;
  ASSERT_TRUE(x.start(800, 600));
  // One test authority covers both host names, so the move does not fail on the certificate.
  auto ca = zt::TestCA::create(dir, {"old.zevrin.hr", "new.zevrin.hr"});
  std::atomic<int> registrations{0};
  ScriptServer srv(
      [&](ServerConn& c) {
        auto reg = c.read();
        if (!reg) return;  // the test connection to the new address
        // Counted only after a message has arrived, so the test connection does not use up a step
        // of the script.
        int n = registrations++;
        // The first registration is told to move within the domain, the second to move outside it,
        // and later ones get no reply.
        if (n == 0)
          c.write(registeredJson("123123123", "s", R"(,"server":"wss://new.zevrin.hr/")"));
        else if (n == 1)
          c.write(registeredJson("123123123", "", R"(,"server":"wss://evil.example.com")"));
        drain(c);
      },
      &ca);
  zt::ConnectProxy proxy(srv.port());
  std::ofstream(config) << R"({"server":"wss://old.zevrin.hr","id":"123123123","secret":"s"})";
  // The certificate variables make the test authority the only trusted one. The proxy leads both
  // host names to the scripted server, so neither needs to resolve.
  AgentProcess a(
      {"helper", "-config", config},
      {"DISPLAY=" + x.name(), "SSL_CERT_FILE=" + ca.caFile, "SSL_CERT_DIR=/nonexistent",
       "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()), "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(
      a.waitLine("Prelazim na adresu servera wss://new.zevrin.hr \\(stara "
                 "wss://old.zevrin.hr ostaje kao rezerva\\)",
                 20s))
      << a.output();
  ASSERT_TRUE(
      a.waitLine("Server traži prelazak na wss://evil.example.com – odbijeno \\(dopušteno "
                 "samo wss:// na zevrin.hr\\)",
                 20s))
      << a.output();
  // Helper lines carry the date.
  EXPECT_TRUE(
      a.waitLine("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Zevrin agent 0\\.6\\.6 "
                 "\\(linux/amd64\\) – servis$"));
  auto reqs = proxy.requests();
  // In order: the registration at the old address, the test connection to the new one, and the
  // registration there.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], "CONNECT old.zevrin.hr:443 HTTP/1.1");
  EXPECT_EQ(reqs[1], "CONNECT new.zevrin.hr:443 HTTP/1.1");
  EXPECT_EQ(reqs[2], "CONNECT new.zevrin.hr:443 HTTP/1.1");
  std::string saved = zt::readFileText(config);
  // The address was sent with a trailing slash but is logged and saved without it. The old address
  // stays in the file as the fallback.
  EXPECT_NE(saved.find("\"server\": \"wss://new.zevrin.hr\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"prevServer\": \"wss://old.zevrin.hr\""), std::string::npos) << saved;
}

}  // namespace

namespace {

TEST_F(ProcessTest, OffersWithoutApprovalOrWithBrokenSdpAreRefused) {
  std::mutex mu;
  std::vector<std::string> replies;
  std::atomic<bool> done{false};
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(registeredJson("900800700", "s"));
    // Returns the agent's next message and records it, or returns an empty string once the
    // connection ends. Telemetry can arrive at any moment, so it is skipped; otherwise the
    // positions in replies would not match the steps below.
    auto next = [&]() {
      for (;;) {
        auto m = c.read();
        if (!m) return std::string();
        if (m->find("\"type\":\"telemetry\"") != std::string::npos) continue;
        std::lock_guard<std::mutex> lk(mu);
        replies.push_back(*m);
        return *m;
      }
    };
    // No "connect" came before this offer, so the agent does not know session x1. The \r\n stays
    // as a JSON escape within the raw string.
    c.write(R"({"type":"offer","sid":"x1","sdp":"v=0\r\n"})"
            "\n");
    next();
    c.write(R"({"type":"connect","sid":"x2","password":"abcdefgh"})"
            "\n");
    next();
    // x2 has been approved by password, so this offer gets past the session check and fails on its
    // SDP instead.
    c.write(R"({"type":"offer","sid":"x2","sdp":"v=0\r\nm=audio 9 RTP/AVP 0\r\n"})"
            "\n");
    next();
    // Repeats the sid to show that the failed offer also ended the approval: x2 is now as unknown
    // as x1 was.
    c.write(R"({"type":"offer","sid":"x2","sdp":"v=0\r\n"})"
            "\n");
    next();
    done = true;
    drain(c);
  });
  AgentProcess a(portable(srv.url()));
  // Waits up to 500 × 20 ms = 10 seconds.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(done) << a.output();
  std::lock_guard<std::mutex> lk(mu);
  // done is also set when the connection drops early, because next() then returns without
  // recording. The count is what proves that all four answers came.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], R"({"type":"bye","sid":"x1","error":"nepoznata sesija"})"
                        "\n");
  EXPECT_EQ(replies[1], R"({"type":"auth","sid":"x2","ok":true})"
                        "\n");
  // Only the prefix is compared, since the rest is the error text from the WebRTC side.
  EXPECT_EQ(replies[2].rfind(R"({"type":"bye","sid":"x2","error":"agent: )", 0), 0u) << replies[2];
  EXPECT_NE(a.output().find("WebRTC: "), std::string::npos);
  EXPECT_EQ(replies[3], R"({"type":"bye","sid":"x2","error":"nepoznata sesija"})"
                        "\n");
}

}  // namespace

namespace {

// The server's side of a stop: every message the agent sent, in order.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> got;
  // Set after the read loop finishes, so once it is true no more messages will be added.
  std::atomic<bool> ended{false};
  void add(const std::string& m) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(m);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

// SIGTERM and SIGINT stop an idle agent in order: connected (the server sees
// the connection close) or waiting to reconnect; exit code 0 either way.
TEST_F(ProcessTest, SignalsStopAnIdleAgent) {
  struct Case {
    int sig;
    bool connected;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    Inbox inbox;
    ScriptServer srv([&](ServerConn& conn) {
      auto reg = conn.read();
      if (!reg) return;
      // Hanging up before the reply leaves the agent in its reconnect delay when the signal
      // arrives.
      if (!c.connected) return conn.close();
      conn.write(registeredJson("300200100", "s"));
      while (auto m = conn.read()) inbox.add(*m);
      inbox.ended = true;
    });
    AgentProcess a(portable(srv.url()));
    ASSERT_TRUE(a.waitLine(c.connected ? "Spojen na server" : "ponovno za \\d+s", 15s))
        << a.output();
    a.signal(c.sig);
    EXPECT_EQ(a.wait(20s), 0) << a.output();
    std::string out = a.output();
    EXPECT_NE(out.find(std::string("Zaustavljam agenta (") +
                       (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Agent je zaustavljen"), std::string::npos) << out;
    if (c.connected) {
      // The process may be gone before the handler notices the closed connection, so allow up to
      // 500 × 10 ms = 5 seconds.
      for (int i = 0; i < 500 && !inbox.ended; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(inbox.ended) << "the server's connection stayed open";
      EXPECT_TRUE(inbox.all().empty());  // no session, no "bye"
    }
  }
}

// SIGTERM during a live session: the server gets the session's "bye", the
// display the technician changed goes back to its own mode, its restore list
// is gone, and the process exits with 0. The technician is headless Chromium.
TEST_F(ProcessTest, SigtermEndsALiveSessionWithItsBye) {
  AgentProcess tech(ZEVRIN_NODE, {ZEVRIN_TECHNICIAN}, {});
  // The technician script prints its offer as one line: the word OFFER, a space and the SDP as a
  // JSON string.
  auto offer = tech.waitLine("^OFFER ", 30s);
  ASSERT_TRUE(offer) << tech.output();
  Inbox inbox;
  std::atomic<bool> answered{false};
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(registeredJson("111222333", "s"));
    c.write(R"({"type":"connect","sid":"t1","password":"abcdefgh","technician":"Ana"})"
            "\n");
    if (!c.read()) return;  // "auth"
    // substr(6) cuts off "OFFER ". What remains already has its JSON quotes and escapes, so it is
    // inserted without adding any.
    c.write(R"({"type":"offer","sid":"t1","sdp":)" + offer->substr(6) + "}\n");
    auto answer = c.read();
    if (!answer) return;
    auto sdp = nlohmann::json::parse(*answer).value("sdp", "");
    // Dumping the SDP as JSON again keeps its line breaks escaped, so the answer stays on a single
    // input line.
    answered = tech.writeLine("ANSWER " + nlohmann::json(sdp).dump());
    while (auto m = c.read()) inbox.add(*m);
    inbox.ended = true;
  });
  AgentProcess a(portable(srv.url()));
  ASSERT_TRUE(tech.waitLine("^OPEN$", 30s)) << a.output() << tech.output();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(a.waitLine("\\*\\*\\* SPOJEN: Ana \\(ID \\+ lozinka\\) – sesija t1 \\*\\*\\*"))
      << a.output();
  // Display 1 is the one reported back as DEMO2. Waiting for "changed":true makes sure there is a
  // mode to restore before the signal is sent.
  ASSERT_TRUE(tech.writeLine(R"(SEND {"t":"res","display":1,"w":640,"h":480})"));
  ASSERT_TRUE(tech.waitLine(R"(^CTRL .*"name":"DEMO2",.*"changed":true)", 15s)) << tech.output();
  const std::string restoreList = dir + "/resolution-restore.json";
  // Checked while the session is live, so that its absence after the stop shows the list was
  // removed.
  EXPECT_TRUE(std::filesystem::exists(restoreList));

  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(30s), 0) << a.output();
  for (int i = 0; i < 500 && !inbox.ended; ++i) std::this_thread::sleep_for(10ms);
  auto got = inbox.all();
  ASSERT_FALSE(got.empty()) << a.output();
  // Other messages may come earlier in the session; the "bye" must be the last one before the
  // connection closes.
  EXPECT_EQ(got.back(), R"({"type":"bye","sid":"t1","error":"agent je zaustavljen"})"
                        "\n");
  std::string out = a.output();
  EXPECT_NE(out.find("Kraj sesije: vraćam izvornu rezoluciju DEMO2"), std::string::npos) << out;
  // In demo mode, the return to the original resolution is logged as 0x0.
  EXPECT_NE(out.find("DEMO: rezolucija DEMO2 -> 0x0"), std::string::npos) << out;
  EXPECT_NE(out.find("*** ODSPOJEN: Ana – agent je zaustavljen (trajanje "), std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(restoreList));
  EXPECT_TRUE(tech.waitLine("^CLOSED$", 15s)) << tech.output();
  // The technician is let go only after it has reported the close; its input is then ended and it
  // should exit with 0.
  tech.closeInput();
  EXPECT_EQ(tech.wait(20s), 0) << tech.output();
}

}  // namespace
