// zevrin-signal under hostile clients: each attack stays within its bound,
// the attacker gets a clear error or a closed connection, and a well-behaved
// agent or technician served at the same time is not held up. The program
// runs as a child process, so that its memory and descriptors can be read;
// attackers come from 127.0.0.2 (and further loopback addresses), the
// well-behaved clients from 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "proto/messages.h"
#include "signal/harness.h"
#include "signal/program.h"
#include "signal/store.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kAttacker = "127.0.0.2";
constexpr const char* kHonest = "127.0.0.1";

// What a well-behaved client waits for at most: far above what any answer
// takes, far below what a stalled server makes it wait (a minute and more).
// The sanitizer builds run the server several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kServed = 15s;
#else
constexpr auto kServed = 5s;
#endif

// The honest agent of a long flood reads only when a test step asks it to,
// and so answers the server's pings late: the pings stay out of the way.
constexpr const char* kSlowPings = "10m";

proto::Msg registerMsg(const std::string& name = "racunalo-1") {
  proto::Msg m = msg("register");
  m.Name = name;
  m.OS = "windows/amd64";
  m.Version = "0.6.6";
  return m;
}

// An agent that registered from from; id and secret as issued.
struct TestAgent {
  std::unique_ptr<WsClient> ws;
  std::string id, secret;
  TestAgent(uint16_t port, const std::string& from, proto::Msg reg = registerMsg()) {
    ws = std::make_unique<WsClient>(port, "/ws/agent", from);
    ws->setTimeout(kServed);
    ws->send(reg);
    proto::Msg r = ws->recv();
    EXPECT_EQ(r.Type, "registered");
    id = r.ID;
    secret = r.Secret;
  }
};

// A technician's console from 127.0.0.1 asks for the device; the agent must
// get the request and the console its "connecting".
void technicianReaches(uint16_t port, TestAgent& agent) {
  WsClient console(port, "/ws/console", kHonest);
  console.setTimeout(kServed);
  proto::Msg c = msg("connect");
  c.ID = agent.id;
  c.Password = "lozinka";
  console.send(c);
  EXPECT_EQ(console.recv().Type, "connecting");
  EXPECT_EQ(agent.ws->recvType("connect").Type, "connect");
}

json::Value readState(const std::string& path) {
  auto text = readFile(path);
  EXPECT_OK(text);
  auto v = json::parse(text.ok() ? *text : "");
  EXPECT_OK(v);
  return v.ok() ? *v : json::Value();
}

// ---- 1: registrations --------------------------------------------------

TEST(HostileRegistration, OversizedFieldsAreRefused) {
  TempDir dir;
  SignalProgram srv({"-state", dir.file("state.json")});
  struct Case {
    const char* field;
    std::function<void(proto::Msg&)> set;
  } cases[] = {
      {"name", [](proto::Msg& m) { m.Name = std::string(100000, 'n'); }},
      {"name", [](proto::Msg& m) { m.Name = std::string(256, 'n'); }},
      {"id", [](proto::Msg& m) { m.ID = std::string(1000, '1'); }},
      {"secret", [](proto::Msg& m) { m.Secret = std::string(1000, 'a'); }},
      {"os", [](proto::Msg& m) { m.OS = std::string(1000, 'o'); }},
      {"version", [](proto::Msg& m) { m.Version = std::string(1000, 'v'); }},
  };
  for (auto& c : cases) {
    WsClient ws(srv.port(), "/ws/agent", kAttacker);
    proto::Msg m = registerMsg();
    c.set(m);
    ws.send(m);
    proto::Msg e = ws.recv();
    EXPECT_EQ(e.Type, "error") << c.field;
    EXPECT_THAT(e.Error, HasSubstr(std::string("polje ") + c.field + " je predugo")) << c.field;
    EXPECT_THAT(e.Error, ::testing::Not(HasSubstr("enroll"))) << "not a fatal refusal";
    EXPECT_FALSE(ws.recvText().has_value()) << c.field << ": the server closes the connection";
  }
  // The longest name a host may have is still welcome.
  TestAgent longest(srv.port(), kHonest, registerMsg(std::string(255, 'h')));
  EXPECT_EQ(longest.id.size(), 9u);
  json::Value st = readState(dir.file("state.json"));
  ASSERT_EQ(st["devices"].size(), 1u) << "nothing of the refused registrations was stored";
  EXPECT_EQ(st["devices"][0]["name"], std::string(255, 'h'));
}

TEST(HostileRegistration, NewDevicesAreLimitedPerAddress) {
  TempDir dir;
  SignalProgram srv({"-state", dir.file("state.json"), "-enrol-burst", "3", "-enrol-every", "1h"});
  std::vector<TestAgent> made;
  for (int i = 0; i < 3; ++i) made.emplace_back(srv.port(), kAttacker);
  for (int i = 0; i < 20; ++i) {
    WsClient ws(srv.port(), "/ws/agent", kAttacker);
    ws.send(registerMsg());
    proto::Msg e = ws.recv();
    ASSERT_EQ(e.Type, "error") << i;
    EXPECT_THAT(e.Error, HasSubstr("previše novih uređaja s ove adrese"));
    EXPECT_THAT(e.Error, ::testing::Not(HasSubstr("enroll")));
    EXPECT_FALSE(ws.recvText().has_value()) << "the server closes the connection";
  }
  // A device that proves its identity is no new device, whatever its address.
  proto::Msg again = registerMsg();
  again.ID = made[0].id;
  again.Secret = made[0].secret;
  TestAgent known(srv.port(), kAttacker, again);
  EXPECT_EQ(known.id, made[0].id);
  // Another address enrols as before, and is reached.
  TestAgent honest(srv.port(), kHonest);
  technicianReaches(srv.port(), honest);
  EXPECT_EQ(readState(dir.file("state.json"))["devices"].size(), 4u);
  EXPECT_TRUE(srv.waitLine("Previše novih uređaja s adrese 127\\.0\\.0\\.2", 1s))
      << "a line for the administrator\n"
      << srv.output();
}

// A state file of many devices; each device's secret is its ID.
std::string bigState(int devices) {
  json::Value list = json::Value::array();
  for (int i = 0; i < devices; ++i) {
    std::string id = std::to_string(200000000 + i);
    list.push_back({{"id", id},
                    {"secretSha256", sha256Hex(id)},
                    {"name", "racunalo-" + std::to_string(i)},
                    {"managed", false},
                    {"noPassword", false},
                    {"lastSeen", "2026-01-01T00:00:00+01:00"}});
  }
  return json::encode(json::Value{{"devices", list}}, 2) + "\n";
}

TEST(HostileRegistration, StateWritesDoNotHoldUpOtherClients) {
  TempDir dir;
  ASSERT_OK(writeFileAtomic(dir.file("state.json"), bigState(20000)));
  SignalProgram srv({"-state", dir.file("state.json"), "-ping-interval", kSlowPings});
  TestAgent honest(srv.port(), kHonest);

  // Devices with valid identities register again and again without
  // reading; every registration changes the state.
  constexpr int kAttackers = 50, kEach = 6;
  std::vector<std::unique_ptr<WsClient>> attackers;
  for (int i = 0; i < kAttackers; ++i)
    attackers.push_back(std::make_unique<WsClient>(srv.port(), "/ws/agent", kAttacker));
  for (int i = 0; i < kAttackers; ++i) {
    proto::Msg m = registerMsg("napadac-" + std::to_string(i));
    m.ID = m.Secret = std::to_string(200000000 + i);
    for (int k = 0; k < kEach; ++k) ASSERT_TRUE(attackers[i]->trySend(proto::encode(m)));
  }

  // Meanwhile a technician reaches the honest device, and a new device enrols.
  technicianReaches(srv.port(), honest);
  TestAgent newcomer(srv.port(), kHonest);
  EXPECT_EQ(newcomer.id.size(), 9u);

  // Every registration is answered, and the file ends up with all of it.
  for (auto& a : attackers) {
    a->setTimeout(30s);
    for (int k = 0; k < kEach; ++k) {
      auto r = a->recvText();
      ASSERT_TRUE(r.has_value()) << k << ": " << a->lastError.message();
    }
  }
  json::Value st = readState(dir.file("state.json"));
  ASSERT_EQ(st["devices"].size(), 20002u);
  int renamed = 0;
  for (auto& d : st["devices"]) {
    if (d["name"].get<std::string>().rfind("napadac-", 0) == 0) ++renamed;
  }
  EXPECT_EQ(renamed, kAttackers) << "the last registrations are in the file";
}

// ---- 2: a console that does not read ----------------------------------

// Growth of the server's resident memory that no bound of its own allows;
// unbounded growth under these attacks passes it within a second.
constexpr long kMemoryBoundKiB = 64 * 1024;

TEST(HostileOutput, ConsoleThatNeverReadsIsClosed) {
  SignalProgram srv({"-state", "", "-ping-interval", kSlowPings});
  TestAgent honest(srv.port(), kHonest);
  long before = srv.rssKiB();
  PeakMemory peak(srv);

  // Every message gets an error back, which the console never reads: more
  // than the server would ever queue for one connection.
  constexpr int kMessages = 3000000;
  std::atomic<int> sent{0};
  std::thread flood([&] {
    WsClient attacker(srv.port(), "/ws/console", kAttacker);
    while (sent < kMessages && attacker.trySend("{\"type\":\"x\"}")) ++sent;
  });
  // Meanwhile technicians are served.
  for (int i = 0; i < 3; ++i) technicianReaches(srv.port(), honest);
  flood.join();
  EXPECT_LT(sent, kMessages) << "the server closes the console";
  long grown = peak.stop() - before;
  EXPECT_LT(grown, kMemoryBoundKiB) << "resident memory grew by " << grown << " KiB";
  EXPECT_TRUE(srv.waitLine("Konzola 127\\.0\\.0\\.2:[0-9]+ ne čita", 1s)) << srv.output();
  technicianReaches(srv.port(), honest);
}

// ---- 3: requests to a device that does not answer ----------------------

proto::Msg connectTo(const std::string& id, const std::string& technician = "Napadač") {
  proto::Msg c = msg("connect");
  c.ID = id;
  c.Password = "pogresna";
  c.Technician = technician;
  return c;
}

TEST(HostilePending, RequestsWithHugeNamesOrBeyondTheBoundAreRefused) {
  // The rate limits of connect requests stay out of the way here.
  SignalProgram srv({"-state", "", "-connect-burst", "0", "-connect-fail-burst", "0",
                     "-ping-interval", kSlowPings});
  TestAgent honest(srv.port(), kHonest);
  // A device that takes every request and answers none.
  auto silent = std::make_unique<TestAgent>(srv.port(), kAttacker);
  silent->ws->setTimeout(60s);
  std::thread drain([&] {
    while (silent->ws->recvText()) {
    }
  });
  long before = srv.rssKiB();
  PeakMemory peak(srv);

  auto attacker = std::make_unique<WsClient>(srv.port(), "/ws/console", kAttacker);
  attacker->setTimeout(kServed);
  constexpr int kHuge = 400;
  std::thread flood([&] {
    std::string text = proto::encode(connectTo(silent->id, std::string(500000, 'T')));
    for (int i = 0; i < kHuge; ++i) ASSERT_TRUE(attacker->trySend(text)) << i;
  });
  technicianReaches(srv.port(), honest);
  flood.join();
  for (int i = 0; i < kHuge; ++i) {
    proto::Msg e = attacker->recv();
    ASSERT_EQ(e.Type, "error") << i;
    EXPECT_THAT(e.Error, HasSubstr("polje technician je predugo")) << i;
  }
  // With a plain name: a handful waits for the device, the rest is refused.
  int connecting = 0, refused = 0;
  for (int i = 0; i < 20; ++i) attacker->send(connectTo(silent->id));
  for (int i = 0; i < 20; ++i) {
    proto::Msg r = attacker->recv();
    if (r.Type == "connecting") ++connecting;
    if (r.Type == "error" && contains(r.Error, "previše zahtjeva na čekanju")) ++refused;
  }
  EXPECT_EQ(connecting, 8);
  EXPECT_EQ(refused, 12);
  technicianReaches(srv.port(), honest);
  long grown = peak.stop() - before;
  EXPECT_LT(grown, kMemoryBoundKiB) << "resident memory grew by " << grown << " KiB";

  // Gone, they leave nothing behind.
  attacker.reset();
  silent->ws->shutdown();
  drain.join();
  silent.reset();
  technicianReaches(srv.port(), honest);
  grown = srv.rssKiB() - before;
  EXPECT_LT(grown, kMemoryBoundKiB) << "after both left: " << grown << " KiB";
}

TEST(HostilePending, UnansweredRequestsExpire) {
  SignalProgram srv({"-state", "", "-max-pending", "2", "-pending-timeout", "500ms"});
  TestAgent device(srv.port(), kHonest);
  WsClient console(srv.port(), "/ws/console", kAttacker);
  console.send(connectTo(device.id));
  console.send(connectTo(device.id));
  console.send(connectTo(device.id));
  std::set<std::string> sids;
  for (int i = 0; i < 2; ++i) {
    proto::Msg r = console.recv();
    EXPECT_EQ(r.Type, "connecting");
    sids.insert(r.SID);
  }
  proto::Msg full = console.recv();
  EXPECT_EQ(full.Type, "error");
  EXPECT_THAT(full.Error, HasSubstr("previše zahtjeva na čekanju (najviše 2)"));
  // The device took both requests and answers neither: both end, on both sides.
  std::set<std::string> toDevice, byes, deviceByes;
  for (int i = 0; i < 2; ++i) toDevice.insert(device.ws->recvType("connect").SID);
  EXPECT_EQ(toDevice, sids);
  for (int i = 0; i < 2; ++i) {
    proto::Msg b = console.recv();
    EXPECT_EQ(b.Type, "bye");
    EXPECT_EQ(b.Error, "uređaj nije odgovorio na vrijeme");
    byes.insert(b.SID);
    deviceByes.insert(device.ws->recvType("bye").SID);
  }
  EXPECT_EQ(byes, sids);
  EXPECT_EQ(deviceByes, sids);
  // An answer that comes too late reaches nobody; new requests are taken.
  proto::Msg late = msg("auth");
  late.SID = *sids.begin();
  late.OK = true;
  device.ws->send(late);
  console.send(connectTo(device.id));
  EXPECT_EQ(console.recv().Type, "connecting");
  EXPECT_TRUE(srv.waitLine("Sesija [0-9a-f]+: uređaj [0-9 ]+ nije odgovorio na vrijeme", 1s))
      << srv.output();
}

// ---- 4: password guessing and ID probing -------------------------------

// The agent program in demo mode with a fixed password, registered with srv.
struct RealAgent {
  TempDir dir;
  std::unique_ptr<Program> p;
  std::string id;
  explicit RealAgent(uint16_t port) {
    p = std::make_unique<Program>(
        agentProgram(),
        std::vector<std::string>{"-demo", "-server", "ws://127.0.0.1:" + std::to_string(port),
                                 "-config", dir.file("agent.json"), "-password", "abcdefgh"});
    auto line = p->waitLine("^    ID:      [0-9 ]+$");
    EXPECT_TRUE(line && p->waitLine("Spojen na server")) << p->output();
    if (line) id = ungroupID(line->substr(13));
  }
};

// A technician asks with the right password; the device's verdict.
proto::Msg technicianAsks(uint16_t port, const std::string& id) {
  WsClient console(port, "/ws/console", kHonest);
  console.setTimeout(kServed);
  proto::Msg c = msg("connect");
  c.ID = id;
  c.Password = "abcdefgh";
  c.Technician = "Ana";
  console.send(c);
  proto::Msg r = console.recv();
  if (r.Type != "connecting") return r;
  return console.recvType("auth");
}

TEST(HostileConnect, GuessingFromOneAddressLeavesTheDeviceReachable) {
  SignalProgram srv({"-state", "", "-connect-fail-burst", "3", "-connect-fail-every", "1h"});
  RealAgent agent(srv.port());
  ASSERT_FALSE(agent.id.empty());

  // One wrong password every 200 ms, from two consoles of one address.
  std::vector<proto::Msg> answers;
  std::atomic<int> tries{0};
  std::thread attacker([&] {
    WsClient a(srv.port(), "/ws/console", kAttacker), b(srv.port(), "/ws/console", kAttacker);
    for (int i = 0; i < 20; ++i) {
      WsClient& c = i % 2 ? a : b;
      c.setTimeout(kServed);
      c.send(connectTo(agent.id));
      proto::Msg r = c.recv();
      if (r.Type == "connecting") r = c.recvType("auth");
      answers.push_back(r);
      ++tries;
      std::this_thread::sleep_for(200ms);
    }
  });
  // Once the attacker has tried more often than the agent's lock-out
  // allows, the technician who knows the password tries now and then, and
  // gets in every time (approved requests do not count against an address).
  while (tries < 8) std::this_thread::sleep_for(10ms);
  int approved = 0, asked = 0;
  while (tries < 20) {
    proto::Msg r = technicianAsks(srv.port(), agent.id);
    ++asked;
    if (r.Type == "auth" && r.OK) {
      ++approved;
    } else {
      ADD_FAILURE() << "refused: " << r.Type << " " << r.Error;
    }
    std::this_thread::sleep_for(500ms);
  }
  attacker.join();
  EXPECT_EQ(approved, asked);
  EXPECT_GE(asked, 2);

  int wrong = 0, limited = 0;
  for (auto& r : answers) {
    if (r.Type == "auth" && r.Error == "pogrešna lozinka") ++wrong;
    if (r.Type == "error" && contains(r.Error, "previše neuspjelih zahtjeva s ove adrese"))
      ++limited;
  }
  EXPECT_EQ(wrong, 3) << "only the burst reaches the device";
  EXPECT_EQ(limited, 17);
  EXPECT_FALSE(agent.p->waitLine("spajanje zaključano", 100ms)) << agent.p->output();
  EXPECT_TRUE(srv.waitLine("Previše neuspjelih zahtjeva za spajanje s adrese 127\\.0\\.0\\.2", 1s))
      << srv.output();
  EXPECT_TRUE(
      srv.waitLine("odbio sesiju [0-9a-f]+ \\(konzola 127\\.0\\.0\\.2:[0-9]+\\): "
                   "pogrešna lozinka",
                   1s))
      << srv.output();
}

TEST(HostileConnect, UnknownAndOfflineDevicesGetOneAnswer) {
  SignalProgram srv({"-state", "", "-connect-fail-burst", "4", "-connect-fail-every", "1h"});
  std::string offline;
  {
    TestAgent gone(srv.port(), kHonest);
    offline = gone.id;
  }
  TestAgent online(srv.port(), kHonest);
  WsClient prober(srv.port(), "/ws/console", kAttacker);
  // The answer with the ID taken out, for each kind of device.
  auto answer = [&](const std::string& id) {
    prober.send(connectTo(id));
    proto::Msg r = prober.recv();
    std::string text = r.Type + ": " + r.Error;
    std::string grouped = groupID(id);
    if (size_t at = text.find(grouped); at != std::string::npos)
      text.replace(at, grouped.size(), "X");
    return text;
  };
  std::string unknown = answer("123456780");
  EXPECT_EQ(answer(offline), unknown);
  EXPECT_THAT(unknown, HasSubstr("nepoznat ID uređaja X ili uređaj nije spojen na server"));
  EXPECT_EQ(answer(online.id), "connecting: ");
  // Probing costs: the address's failed requests are used up.
  EXPECT_EQ(answer("123456781"), unknown);
  EXPECT_THAT(answer("123456782"), HasSubstr("previše neuspjelih zahtjeva s ove adrese"));
  EXPECT_THAT(answer(online.id), HasSubstr("previše neuspjelih zahtjeva s ove adrese"));
  // Others still reach the device.
  technicianReaches(srv.port(), online);
}

TEST(HostileConnect, RequestsAreLimitedPerConsole) {
  SignalProgram srv(
      {"-state", "", "-connect-burst", "3", "-connect-every", "1h", "-connect-fail-burst", "0"});
  TestAgent device(srv.port(), kHonest);
  WsClient console(srv.port(), "/ws/console", kAttacker);
  std::vector<std::string> types;
  for (int i = 0; i < 5; ++i) {
    console.send(connectTo(device.id));
    proto::Msg r = console.recv();
    types.push_back(r.Type);
    if (i >= 3) {
      EXPECT_THAT(r.Error, HasSubstr("previše zahtjeva s ove konzole")) << i;
    }
  }
  EXPECT_THAT(types,
              ::testing::ElementsAre("connecting", "connecting", "connecting", "error", "error"));
  // Another console of the same address has its own allowance.
  WsClient other(srv.port(), "/ws/console", kAttacker);
  other.send(connectTo(device.id));
  EXPECT_EQ(other.recv().Type, "connecting");
  EXPECT_TRUE(srv.waitLine("Konzola 127\\.0\\.0\\.2:[0-9]+ šalje previše zahtjeva za spajanje", 1s))
      << srv.output();
}

// ---- 5: many connections that send nothing -----------------------------

// Raw TCP connections from one loopback address, closed with the object.
struct RawConnections {
  std::vector<int> fds;
  std::vector<bool> closed;        // by the server
  std::vector<std::string> reads;  // what each read before that

  RawConnections(uint16_t port, const std::string& from, int n, const std::string& send = "") {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{}, dst{};
      src.sin_family = dst.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
      dst.sin_port = htons(port);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        break;
      }
      if (!send.empty()) {
        EXPECT_EQ(::write(fd, send.data(), send.size()), ssize_t(send.size()));
      }
      fds.push_back(fd);
    }
    closed.resize(fds.size());
    reads.resize(fds.size());
  }
  ~RawConnections() {
    for (int fd : fds) ::close(fd);
  }
  // Waits up to limit until n of them have been closed by the server with a
  // reply that holds text ("" for any, also none); how many there are.
  int waitClosed(int n, std::chrono::milliseconds limit, const std::string& text = "") {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (closedWith(text) >= n || std::chrono::steady_clock::now() >= until)
        return closedWith(text);
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 20);
      for (size_t i = 0; i < p.size(); ++i) {
        if (closed[i] || !p[i].revents) continue;
        char buf[512];
        ssize_t got;
        while ((got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) reads[i].append(buf, got);
        if (got == 0 || (got < 0 && errno != EAGAIN)) closed[i] = true;
      }
    }
  }
  int closedWith(const std::string& text) const {
    int n = 0;
    for (size_t i = 0; i < fds.size(); ++i) n += closed[i] && contains(reads[i], text);
    return n;
  }
  int closedSilently() const {
    int n = 0;
    for (size_t i = 0; i < fds.size(); ++i) n += closed[i] && reads[i].empty();
    return n;
  }
};

// The status of GET / from 127.0.0.1, 0 when there was none within kServed.
int getPage(uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::flat_buffer buf;
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
  req.set(beast::http::field::host, "x");
  beast::http::response<beast::http::string_body> res;
  int status = 0;
  s.async_connect(tcp::endpoint(net::ip::make_address(kHonest), port), [&](beast::error_code ec) {
    if (ec) return;
    beast::http::async_write(s, req, [&](beast::error_code ec, size_t) {
      if (ec) return;
      beast::http::async_read(s, buf, res, [&](beast::error_code ec, size_t) {
        if (!ec) status = static_cast<int>(res.result_int());
      });
    });
  });
  ioc.run_for(kServed);
  return status;
}

// A page is served to 127.0.0.1, and an agent registers from there.
void honestClientsServed(uint16_t port) {
  EXPECT_EQ(getPage(port), 200);
  TestAgent agent(port, kHonest);
  EXPECT_EQ(agent.id.size(), 9u);
}

class HostileConnections : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(writeFileAtomic(dir.file("index.html"), "<p>konzola</p>")); }
  TempDir dir;
};

TEST_F(HostileConnections, OneAddressGetsItsShareOfTheDescriptors) {
  // Few descriptors, as on a small server: without limits, silent
  // connections use them all up.
  SignalProgram srv({"-state", "", "-web", dir.path(), "-max-conns-per-address", "50",
                     "-silent-timeout", "2s"},
                    {.maxFiles = 512});
  int before = srv.openFiles();
  RawConnections silent(srv.port(), kAttacker, 300);
  RawConnections partial(srv.port(), "127.0.0.3", 300, "GET / HTTP/1.1\r\nHost: x\r\n");
  // All beyond the address's 50 are refused at once, with a reason.
  const std::string refusal = "HTTP/1.1 503 Service Unavailable";
  EXPECT_EQ(silent.waitClosed(250, 5s, refusal), 250);
  EXPECT_EQ(silent.closedWith("previše veza s ove adrese"), 250);
  EXPECT_EQ(partial.waitClosed(250, 5s, refusal), 250);
  EXPECT_LE(srv.openFiles(), before + 100 + 5);
  honestClientsServed(srv.port());
  // The silent ones are closed after their time; those that began a
  // request stay for the request's own time-out.
  EXPECT_EQ(silent.waitClosed(300, 10s), 300);
  EXPECT_EQ(silent.closedSilently(), 50);
  EXPECT_EQ(partial.closedWith(""), 250);
  EXPECT_TRUE(
      srv.waitLine("Odbijene veze s adrese 127\\.0\\.0\\.2: [0-9]+ \\(najviše 50 "
                   "istodobnih veza po adresi\\)",
                   1s))
      << srv.output();
  EXPECT_TRUE(srv.waitLine("Najviše 448 istodobnih veza umjesto 10000", 1s)) << srv.output();
}

TEST_F(HostileConnections, FullServerRefusesUntilSilentConnectionsGo) {
  SignalProgram srv({"-state", "", "-web", dir.path(), "-max-conns", "100",
                     "-max-conns-per-address", "40", "-silent-timeout", "5s"});
  std::vector<std::unique_ptr<RawConnections>> attackers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    attackers.push_back(std::make_unique<RawConnections>(srv.port(), from, 40));
  EXPECT_EQ(attackers[2]->waitClosed(20, 5s, "server je preopterećen"), 20)
      << "the third address gets what is left of the 100";
  // Full: a well-behaved client is refused with a clear answer ...
  RawConnections late(srv.port(), kHonest, 1);
  EXPECT_EQ(late.waitClosed(1, 5s, "HTTP/1.1 503"), 1);
  EXPECT_EQ(late.closedWith("server je preopterećen"), 1);
  // ... until the silent ones have had their time.
  for (auto& a : attackers) a->waitClosed(40, 15s);
  EXPECT_EQ(attackers[0]->closedSilently() + attackers[1]->closedSilently() +
                attackers[2]->closedSilently(),
            100);
  honestClientsServed(srv.port());
  EXPECT_TRUE(
      srv.waitLine("Odbijene veze s adrese 127\\.0\\.0\\.1: 1 \\(server ima najviše "
                   "100 istodobnih veza\\)",
                   1s))
      << srv.output();
}

// ---- 6: control characters in what the log quotes -----------------------

TEST(HostileLog, ClientTextCannotForgeOrHideLines) {
  SignalProgram srv({"-state", ""});
  // What an attacker would like an administrator to read as a line of its own.
  const std::string forged = "12:00:00 Uređaj 999 999 999 je odobrio sesiju lazna";
  TestAgent agent(srv.port(), kAttacker, registerMsg("pc\n" + forged + "\x1b[2K\r"));
  WsClient console(srv.port(), "/ws/console", kAttacker);
  console.setTimeout(kServed);
  proto::Msg c = msg("connect");
  c.ID = agent.id;
  c.Password = "lozinka";
  c.Technician = "Ana\r\n" + forged;
  console.send(c);
  ASSERT_EQ(console.recv().Type, "connecting");
  proto::Msg req = agent.ws->recvType("connect");
  agent.ws->send(proto::bye(req.SID, "kraj\n" + forged + "\n"));
  EXPECT_EQ(console.recvType("bye").Type, "bye");

  // Each text shows in its own line, escaped.
  const char* expected[] = {
      "Agent [0-9 ]+ registriran \\(pc\\\\n12:00:00 Uređaj 999 999 999 je odobrio sesiju "
      "lazna\\\\x1b\\[2K\\\\r, ",
      "Tehničar Ana\\\\r\\\\n12:00:00 Uređaj 999 999 999 je odobrio sesiju lazna traži spajanje",
      "je završio sesiju [0-9a-f]+: kraj\\\\n12:00:00 Uređaj 999 999 999 je odobrio sesiju "
      "lazna$",
  };
  for (const char* re : expected) EXPECT_TRUE(srv.waitLine(re, kServed)) << re << srv.output();
  for (const std::string& line : srv.lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::ContainsRegex("^[0-9:]+ Uređaj 999")));
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << quote(line);
  }
}

}  // namespace
}  // namespace zevrin::signal::testing
