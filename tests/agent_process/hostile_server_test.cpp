// The agent program against a hostile signalling server: malformed and
// oversized frames, floods of requests for many sessions, absurd offers.
// The agent stays up, bounded in memory, and authorises a password request
// only with the password.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using zt::AgentProcess;
using zt::kMaxResidentKiB;
using zt::ScriptServer;
using zt::ServerConn;

namespace {

const char* kRegistered = R"({"type":"registered","id":"123456789","secret":"s"})"
                          "\n";

// The agent's bound on approved requests that wait for their offer.
constexpr size_t kPendingBound = 64;

std::string big(size_t n, char c = 'x') {
  return std::string(n, c);
}

// One "connect" by ID and password.
std::string connect(const std::string& sid, const std::string& password,
                    const std::string& extra = "") {
  return R"({"type":"connect","sid":")" + sid + R"(","password":")" + password + "\"" + extra +
         "}\n";
}

// An ICE server list of n bytes or so: servers with long URLs.
std::string iceServers(size_t bytes) {
  std::string list = R"(,"iceServers":[)";
  for (size_t done = 0; done < bytes; done += 1000)
    list += std::string(done ? "," : "") + R"({"urls":["stun:)" + big(990) + R"("]})";
  return list + "]";
}

// The agent's replies as JSON, without telemetry.
struct Replies {
  std::mutex mu;
  std::vector<nlohmann::json> got;
  void add(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || j.value("type", "") == "telemetry") return;
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(std::move(j));
  }
  std::vector<nlohmann::json> all() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

// Reads the agent's replies until n of them (other than telemetry) came.
bool readReplies(ServerConn& c, Replies& r, size_t n) {
  const size_t until = r.count() + n;
  while (r.count() < until) {
    auto m = c.read();
    if (!m) return false;
    r.add(*m);
  }
  return true;
}

void drain(ServerConn& c) {
  while (c.read()) {
  }
}

struct HostileServer : ::testing::Test {
  zevrin::testsupport::TempDir tmp{"proc"};
  std::string dir = tmp.path();
  std::vector<std::string> portable(const std::string& server, const std::string& name = "a") {
    std::filesystem::create_directories(dir + "/" + name);
    return {"-demo",     "-server", server, "-config", dir + "/" + name + "/agent.json",
            "-password", "abcdefgh"};
  }
  // The memory of the agent is its own data: with AddressSanitizer, the
  // blocks that it keeps after they were freed are held to a few MB.
  static std::vector<std::string> env() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"};
  }
};

// Each of these frames ends the connection that carried it; the agent logs
// why, connects again and registers. A stray byte in a text of a binary
// frame is read as U+FFFD and keeps the connection.
TEST_F(HostileServer, MalformedFramesEndTheirConnectionOnly) {
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    const char* logged;  // the reason in the log; empty: the connection stays
  } cases[] = {
      {"nested", R"({"type":"connect","iceServers":)" + big(400000, '[') + big(400000, ']') + "}",
       false, "neispravna poruka servera"},
      {"nested-object", big(200000, '{') + big(200000, '}'), false, "neispravna poruka servera"},
      {"wrong type in a list", R"({"type":"connect","sid":"s","iceServers":[{"urls":[7]}]})", false,
       "neispravna poruka servera"},
      {"object for text", R"({"type":{"a":1}})", false, "neispravna poruka servera"},
      {"sid over its limit", R"({"type":"bye","sid":")" + big(900000) + "\"}", false,
       "polje \"sid\" je predugo"},
      {"huge ice list", connect("s1", "abcdefgh", iceServers(944000)), false,
       "polje \"iceServers\" ima previše stavki"},
      // The WebSocket protocol itself fails a text frame that is not UTF-8.
      {"text frame not UTF-8", "{\"type\":\"error\",\"error\":\"kvar \xff\"}", false, "utf8"},
      {"binary frame not UTF-8", "{\"type\":\"error\",\"error\":\"kvar \xff\"}", true, ""},
  };
  // Members go in reverse: the agent first, then the server (which joins
  // its handlers), then the count that the handlers use.
  struct Run {
    std::unique_ptr<std::atomic<int>> conns = std::make_unique<std::atomic<int>>(0);
    std::unique_ptr<ScriptServer> srv;
    std::unique_ptr<AgentProcess> agent;
  };
  std::vector<Run> runs;

  // Each case on an agent of its own, all at once: the back-off after a
  // lost connection would make them wait on one another.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Run r;
    std::atomic<int>& n = *r.conns;
    r.srv = std::make_unique<ScriptServer>([&c, &n](ServerConn& conn) {
      if (!conn.read()) return;
      conn.write(kRegistered);
      if (n++ == 0) c.binary ? conn.writeBinary(c.frame) : conn.write(c.frame);
      drain(conn);
    });
    r.agent =
        std::make_unique<AgentProcess>(portable(r.srv->url(), "a" + std::to_string(i)), env());
    runs.push_back(std::move(r));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    AgentProcess& a = *runs[i].agent;
    SCOPED_TRACE(c.name);
    if (*c.logged) {
      ASSERT_TRUE(a.waitLine("Veza sa serverom: .*" + std::string(c.logged), 20s)) << a.output();
      // Registered again on the next connection.
      for (int k = 0; k < 1000 && runs[i].srv->accepted() < 2; ++k)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(runs[i].srv->accepted(), 2);
    } else {
      ASSERT_TRUE(a.waitLine("Server javlja grešku: kvar \xef\xbf\xbd$", 20s)) << a.output();
      EXPECT_EQ(runs[i].srv->accepted(), 1);
      EXPECT_EQ(a.output().find("Veza sa serverom"), std::string::npos) << a.output();
    }
    EXPECT_GT(a.pid(), 0) << "the agent ended";
    EXPECT_LT(a.memoryKiB("VmHWM"), kMaxResidentKiB);
  }
}

// Floods on three connections: approved requests with an ICE list of
// almost 1 MB each, "bye"s with sids of 900 kB (each ends its connection
// at the first message), and then requests within every limit for
// thousands of sids: approved and refused "connect"s, "offer"s and "bye"s
// for sessions that do not exist. The agent's memory stays bounded at its
// peak, a password request is approved only with the password, and the
// agent still answers at the end.
TEST_F(HostileServer, FloodsStayBoundedAndNeedThePassword) {
  Replies replies;
  std::atomic<int> conns{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::set<std::string> rightPassword;  // sids of requests with the password
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(kRegistered);
    const int n = conns++;
    if (n == 0) {
      for (int i = 0; i < 300; ++i)
        if (!c.write(connect("big" + std::to_string(i), "abcdefgh", iceServers(944000)))) break;
      return drain(c);
    }
    if (n == 1) {
      for (int i = 0; i < 300; ++i)
        if (!c.write(R"({"type":"bye","sid":")" + std::to_string(i) + big(900000) + "\"}\n")) break;
      return drain(c);
    }
    // Within every limit: at most 8 ICE servers of 8 URLs of 500 bytes.
    std::string ice = R"(,"iceServers":[)";
    for (int k = 0; k < 8; ++k) {
      ice += k ? ",{\"urls\":[" : "{\"urls\":[";
      for (int u = 0; u < 8; ++u) ice += std::string(u ? "," : "") + "\"stun:" + big(490) + "\"";
      ice += R"(],"username":")" + big(500) + R"(","credential":")" + big(500) + "\"}";
    }
    ice += "]";
    auto batch = [&](int count, const std::function<std::string(int)>& make, size_t answers) {
      for (int i = 0; i < count; ++i)
        if (!c.write(make(i))) return false;
      return readReplies(c, replies, answers);
    };
    bool ok = batch(
        100,
        [&](int i) {
          std::string sid = "ok" + std::to_string(i);
          std::lock_guard<std::mutex> lk(mu);
          rightPassword.insert(sid);
          return connect(sid, "abcdefgh", ice);
        },
        100);
    for (int round = 0; ok && round < 4; ++round) {
      ok = batch(
          500,
          [&](int i) {
            return R"({"type":"offer","sid":"o)" + std::to_string(round * 500 + i) +
                   R"(","sdp":"v=0\r\n"})"
                   "\n";
          },
          500);
      ok = ok &&
           batch(
               500,
               [&](int i) {
                 return R"({"type":"bye","sid":"b)" + std::to_string(round * 500 + i) + "\"}\n";
               },
               0);
      ok = ok &&
           batch(
               500,
               [&](int i) {
                 std::string sid = "w" + std::to_string(round * 500 + i);
                 return connect(sid, i % 3 == 0 ? "" : i % 3 == 1 ? "abcdefg" : "ABCDEFGH", ice);
               },
               500);
    }
    // An offer takes its approved request, and the server's own
    // authorisation finds the place free again.
    ok = ok && batch(
                   1,
                   [](int) {
                     return std::string(R"({"type":"offer","sid":"ok0","sdp":"v=0\r\n"})"
                                        "\n");
                   },
                   1);
    ok = ok && batch(
                   1,
                   [](int) {
                     return std::string(R"({"type":"connect","sid":"erp","authorized":true})"
                                        "\n");
                   },
                   1);
    done = ok;
    drain(c);
  });
  AgentProcess a(portable(srv.url()), env());
  for (int i = 0; i < 6000 && !done && a.pid() > 0; ++i) std::this_thread::sleep_for(10ms);
  const long peak = a.memoryKiB("VmHWM");
  EXPECT_GT(peak, 0) << "the agent ended";
  EXPECT_LT(peak, kMaxResidentKiB);
  ASSERT_TRUE(done) << a.output().substr(0, 4000);
  EXPECT_EQ(conns.load(), 3);
  std::string out = a.output();
  EXPECT_NE(out.find("polje \"iceServers\" ima previše stavki"), std::string::npos);
  EXPECT_NE(out.find("polje \"sid\" je predugo"), std::string::npos);

  size_t approved = 0, full = 0, byes = 0;
  bool erp = false;
  for (const auto& r : replies.all()) {
    const std::string type = r.value("type", ""), sid = r.value("sid", "");
    if (type == "bye") {
      byes += r.value("error", "") == "nepoznata sesija";
      if (sid == "ok0") {
        EXPECT_EQ(r.value("error", "").rfind("agent: ", 0), 0u) << r.dump();
      }
      continue;
    }
    ASSERT_EQ(type, "auth") << r.dump();
    if (sid == "erp") {
      erp = r.value("ok", false);
    } else if (r.value("ok", false)) {
      EXPECT_TRUE(rightPassword.count(sid)) << "approved without the password: " << r.dump();
      ++approved;
    } else {
      full += r.value("error", "") == "previše zahtjeva za spajanje na čekanju";
    }
  }
  EXPECT_EQ(approved, kPendingBound);
  EXPECT_EQ(full, 100 - kPendingBound);
  EXPECT_EQ(byes, 2000u);
  EXPECT_TRUE(erp);
}

// A technician in a live session while the server floods the agent (all of
// the above, and at last a frame over its limits that ends the connection):
// the session is left alone. Its screen keeps coming, its control messages
// are carried out, and the server's "bye" after the agent registered again
// still ends it.
TEST_F(HostileServer, FloodsLeaveALiveSessionAlone) {
  AgentProcess tech(ZEVRIN_NODE, {ZEVRIN_TECHNICIAN}, {});
  auto offer = tech.waitLine("^OFFER ", 30s);
  ASSERT_TRUE(offer) << tech.output();
  std::mutex mu;
  std::condition_variable cv;
  bool live = false, flood = false, flooded = false, sendBye = false, over = false;
  std::atomic<int> conns{0};
  Replies replies;
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(kRegistered);
    std::unique_lock<std::mutex> lk(mu);
    if (conns++ == 0) {
      lk.unlock();
      bool ok = zt::connectTechnician(c, "t1", "Ana", offer->substr(6), tech);
      lk.lock();
      live = ok;
      cv.notify_all();
      cv.wait_for(lk, 120s, [&] { return flood || over; });
      lk.unlock();
      for (int round = 0; ok && round < 4; ++round) {
        std::string r = std::to_string(round);
        for (int i = 0; ok && i < 100; ++i)
          ok = c.write(connect("p" + r + "-" + std::to_string(i), "abcdefgh"));
        for (int i = 0; ok && i < 500; ++i)
          ok = c.write(R"({"type":"offer","sid":"o)" + r + "-" + std::to_string(i) +
                       R"(","sdp":"v=0\r\n"})"
                       "\n");
        for (int i = 0; ok && i < 500; ++i)
          ok = c.write(R"({"type":"bye","sid":"b)" + r + "-" + std::to_string(i) + "\"}\n");
        ok = ok && readReplies(c, replies, 600);
      }
      // Over its limits: the agent ends this connection.
      for (int i = 0; ok && i < 50; ++i)
        ok = c.write(connect("big" + std::to_string(i), "abcdefgh", iceServers(944000)));
      return drain(c);
    }
    flooded = true;
    cv.notify_all();
    cv.wait_for(lk, 120s, [&] { return sendBye || over; });
    if (sendBye)
      c.write(R"({"type":"bye","sid":"t1"})"
              "\n");
    lk.unlock();
    drain(c);
  });
  auto let = [&](bool& what) {
    std::lock_guard<std::mutex> lk(mu);
    what = true;
    cv.notify_all();
  };
  struct Over {
    std::function<void()> f;
    ~Over() { f(); }
  } endScript{[&] { let(over); }};
  AgentProcess a(portable(srv.url()), env());
  ASSERT_TRUE(tech.waitLine("^OPEN$", 30s)) << a.output() << tech.output();
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(live);
  }
  ASSERT_TRUE(tech.writeLine("OPENCH screen"));
  ASSERT_TRUE(tech.waitLine("^CHDATA screen 1$", 20s)) << tech.output();

  let(flood);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return flooded; })) << a.output().substr(0, 4000);
  }
  EXPECT_TRUE(a.waitLine("Veza sa serverom: .*polje \"iceServers\" ima previše stavki"));
  EXPECT_EQ(a.output().find("ODSPOJEN"), std::string::npos) << a.output().substr(0, 4000);
  ASSERT_TRUE(tech.writeLine("AWAIT after 1 20"));
  ASSERT_TRUE(tech.waitLine("^AWAITED after$", 30s)) << tech.output();
  ASSERT_TRUE(tech.writeLine(R"(SEND {"t":"res","display":1,"w":640,"h":480})"));
  ASSERT_TRUE(tech.waitLine(R"(^CTRL .*"name":"DEMO2",.*"changed":true)", 15s)) << tech.output();

  let(sendBye);
  ASSERT_TRUE(a.waitLine("\\*\\*\\* ODSPOJEN: Ana – tehničar je prekinuo sesiju", 30s))
      << a.output();
  EXPECT_TRUE(a.waitLine("DEMO: rezolucija DEMO2 -> 0x0"));
  EXPECT_TRUE(tech.waitLine("^CLOSED$", 30s)) << tech.output();
  EXPECT_GT(a.pid(), 0) << "the agent ended";
  EXPECT_LT(a.memoryKiB("VmHWM"), kMaxResidentKiB);
  // Of the 400 requests with the password only so many wait at one time;
  // every offer for a session that does not exist is answered as such.
  size_t approved = 0, full = 0, unknown = 0;
  for (const auto& r : replies.all()) {
    const std::string type = r.value("type", ""), error = r.value("error", "");
    if (type == "auth") {
      approved += r.value("ok", false);
      full += error == "previše zahtjeva za spajanje na čekanju";
    } else if (type == "bye") {
      unknown += error == "nepoznata sesija";
    }
  }
  EXPECT_EQ(approved, kPendingBound);
  EXPECT_EQ(full, 400 - approved);
  EXPECT_EQ(unknown, 2000u);
  tech.closeInput();
  EXPECT_EQ(tech.wait(20s), 0) << tech.output();
}

// Offers no browser would make, each for an approved request: every one is
// answered with a "bye" that says why, or (the one that is only absurd in
// its numbers) with an answer, and the agent goes on.
TEST_F(HostileServer, AbsurdOffersAreRefusedOneByOne) {
  const std::string head =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 " +
      [] {
        std::string fp;
        for (int i = 0; i < 32; ++i) fp += std::string(i ? ":" : "") + "AB";
        return fp;
      }() +
      "\r\na=setup:actpass\r\na=mid:0\r\n";
  std::string manyCandidates = head + "a=sctp-port:5000\r\n";
  for (int i = 0; i < 500; ++i)
    manyCandidates += "a=candidate:" + std::to_string(i) + " 1 udp 1 10.255." +
                      std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                      " 9 typ host\r\n";
  std::string manyLines = "v=0\r\n";
  while (manyLines.size() < 60000)
    manyLines += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    std::string sdp;
    bool answered;
  } cases[] = {
      {"", false},
      {big(60000, 'z'), false},
      {"v=0\r\na=" + big(60000) + "\r\n", false},
      {manyLines, false},
      {head + "a=sctp-port:99999999999999999999\r\n", false},
      {head + "a=sctp-port:5000\r\na=max-message-size:-1\r\n", false},
      {"v=0\r\n\xff\xfe\x00\x01", false},
      {manyCandidates, true},
  };
  Replies replies;
  std::atomic<bool> done{false};
  ScriptServer srv([&](ServerConn& c) {
    if (!c.read()) return;
    c.write(kRegistered);
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::string sid = "s" + std::to_string(i);
      if (!c.write(connect(sid, "abcdefgh")) || !readReplies(c, replies, 1)) return;
      nlohmann::json offer = {{"type", "offer"}, {"sid", sid}, {"sdp", cases[i].sdp}};
      if (!c.write(offer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") ||
          !readReplies(c, replies, 1))
        return;
    }
    done = true;
    drain(c);
  });
  AgentProcess a(portable(srv.url()), env());
  for (int i = 0; i < 3000 && !done && a.pid() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << a.output().substr(0, 4000);
  EXPECT_GT(a.pid(), 0) << "the agent ended";
  auto all = replies.all();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string sid = "s" + std::to_string(i);
    auto reply = std::find_if(all.begin(), all.end(), [&](const nlohmann::json& r) {
      return r.value("sid", "") == sid && r.value("type", "") != "auth";
    });
    ASSERT_NE(reply, all.end()) << sid;
    if (cases[i].answered) {
      EXPECT_EQ(reply->value("type", ""), "answer") << reply->dump().substr(0, 300);
    } else {
      EXPECT_EQ(reply->value("type", ""), "bye") << sid;
      EXPECT_EQ(reply->value("error", "").rfind("agent: ", 0), 0u) << reply->dump().substr(0, 300);
    }
  }
  EXPECT_LT(a.memoryKiB("VmHWM"), kMaxResidentKiB);
}

}  // namespace
