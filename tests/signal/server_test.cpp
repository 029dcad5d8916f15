// The agent side of the signalling server: registration, identities,
// enrolment, state file, password policy, pings and replaced connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "release/setup_record.h"
#include "signal/harness.h"
#include "signal/store.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;

// Drives a running signalling server over real WebSocket and HTTP connections and checks what
// agents, consoles and administrators get back. The fixture keeps one temporary folder per test,
// and servers made from config() share the state file in it, so a restart finds what the server
// before it saved. registerAs() gives up its connection on return; tests that need an agent to
// stay online hold a WsClient of their own. The ping tests stand outside the fixture and set only
// a short ping interval.
class AgentSide : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.statePath = dir.file("state.json");
    c.enrollKeys = {"firma-1", "firma-2"};
    c.adminToken = "admin-tajna";
    return c;
  }
  void startServer() {
    // The old server has to be gone before the new one is built. The assignment alone would start
    // the second while the first was still running on the same state file.
    srv.reset();
    srv = std::make_unique<RunningServer>(config());
  }
  void SetUp() override { startServer(); }

  // Registers on a new connection and returns the reply.
  proto::Msg registerAs(const std::string& id, const std::string& secret,
                        const std::string& enroll = "") {
    WsClient ws(srv->port(), "/ws/agent");
    proto::Msg m = msg("register");
    m.ID = id;
    m.Secret = secret;
    m.EnrollKey = enroll;
    m.Name = "racunalo-1";
    m.OS = "windows/amd64";
    m.Version = "0.6.6";
    ws.send(m);
    return ws.recv();
  }

  json::Value state() {
    auto text = readFile(dir.file("state.json"));
    EXPECT_OK(text);
    // Text that does not parse comes back as a default Value, so a caller's checks fail instead of
    // an error being dereferenced.
    auto v = json::parse(text.ok() ? *text : "");
    return v.ok() ? *v : json::Value();
  }

  // Declared before srv, so it is destroyed after it: the server stops while its folder still
  // exists.
  TempDir dir;
  std::unique_ptr<RunningServer> srv;
};

TEST_F(AgentSide, RegisterIssuesKeepsAndReplacesIdentities) {
  proto::Msg first = registerAs("", "");
  ASSERT_EQ(first.Type, "registered");
  // An issued ID is nine decimal digits without a leading zero, so 100000000 is the lowest that
  // passes.
  EXPECT_EQ(first.ID.size(), 9u);
  EXPECT_NE(first.ID[0], '0');
  EXPECT_EQ(first.ID.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first.Secret.size(), 32u);
  EXPECT_FALSE(first.Managed);

  // The right secret keeps the ID; a wrong, empty or unknown one does not.
  proto::Msg again = registerAs(first.ID, first.Secret);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Secret, first.Secret);

  // None of these is turned away: each is answered as a new device with an identity of its own.
  struct Case {
    const char* what;
    std::string id, secret;
  } cases[] = {
      {"wrong secret", first.ID, "00" + first.Secret.substr(2)},
      {"empty secret", first.ID, ""},
      {"prefix of the secret", first.ID, first.Secret.substr(0, 31)},
      {"unknown id", "999999999", first.Secret},
  };
  for (auto& c : cases) {
    proto::Msg r = registerAs(c.id, c.secret);
    EXPECT_EQ(r.Type, "registered") << c.what;
    EXPECT_NE(r.ID, first.ID) << c.what;
    EXPECT_EQ(r.ID.size(), 9u) << c.what;
    EXPECT_NE(r.Secret, first.Secret) << c.what;
    // The server has to issue its own secret, not adopt the one offered with an ID it did not
    // accept.
    EXPECT_NE(r.Secret, c.secret) << c.what;
  }
  // The owner of the ID still gets in.
  EXPECT_EQ(registerAs(first.ID, first.Secret).ID, first.ID);

  // The state file holds every device, with the secret only as its hash.
  auto text = readFile(dir.file("state.json"));
  ASSERT_OK(text);
  EXPECT_THAT(*text, ::testing::Not(HasSubstr(first.Secret)));
  EXPECT_THAT(*text, HasSubstr("\n  \"devices\": [\n"));  // two-space indent
  json::Value st = state();
  // One device from the first registration and one from each of the four cases. The two
  // registrations with the right secret add none.
  ASSERT_EQ(st["devices"].size(), 5u);
  bool seen = false;
  for (auto& d : st["devices"]) {
    if (d["id"] != first.ID) continue;
    seen = true;
    EXPECT_EQ(d["secretSha256"], sha256Hex(first.Secret));
    EXPECT_EQ(d["name"], "racunalo-1");
    EXPECT_FALSE(d["lastSeen"].get<std::string>().empty());
  }
  // Without this, the checks in the loop would be skipped unnoticed if the ID were not in the
  // file.
  EXPECT_TRUE(seen);
}

TEST_F(AgentSide, EnrolmentKeys) {
  // A client of its own instead of registerAs(), because the raw frame and the close after it are
  // checked too.
  WsClient bad(srv->port(), "/ws/agent");
  proto::Msg m = msg("register");
  m.EnrollKey = "krivi-kljuc";
  bad.send(m);
  auto raw = bad.recvText();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->back(), '\n');  // one message per frame, ending in a line feed
  proto::Msg e = *proto::decode(*raw);
  EXPECT_EQ(e.Type, "error");
  EXPECT_THAT(e.Error, HasSubstr("enroll"));
  EXPECT_FALSE(bad.recvText().has_value()) << "the server closes the connection";
  // Beast gives this error after a closing handshake, so a connection that was simply cut off
  // would fail here.
  EXPECT_EQ(bad.lastError, beast::websocket::error::closed);

  // A known key makes the device managed, and it stays so without the key.
  proto::Msg r = registerAs("", "", "firma-2");
  EXPECT_TRUE(r.Managed);
  proto::Msg later = registerAs(r.ID, r.Secret);
  EXPECT_EQ(later.ID, r.ID);
  EXPECT_TRUE(later.Managed);
}

// The second server knows the device only from the state file. The last check shows that the
// restored record still needs the right secret, not just a known ID.
TEST_F(AgentSide, StateSurvivesRestart) {
  proto::Msg r = registerAs("", "", "firma-1");
  startServer();
  proto::Msg again = registerAs(r.ID, r.Secret);
  EXPECT_EQ(again.ID, r.ID);
  EXPECT_TRUE(again.Managed);
  EXPECT_NE(registerAs(r.ID, "kriva").ID, r.ID);
}

TEST_F(AgentSide, BrokenStateFileStopsTheStart) {
  ASSERT_OK(writeFileAtomic(dir.file("broken.json"), "{\"devices\": [1,"));
  Config c = config();
  c.statePath = dir.file("broken.json");
  // config() sets no listen address. With port 0 the system picks a free one, so a port in use
  // cannot be the reason for the failed start.
  c.listen = "127.0.0.1:0";
  auto s = Server::start(c);
  EXPECT_FALSE(s.ok());
  // The file is left as it was.
  EXPECT_EQ(*readFile(dir.file("broken.json")), "{\"devices\": [1,");
}

TEST_F(AgentSide, PolicyReachesTheAgent) {
  proto::Msg r = registerAs("", "");
  // This connection stays open while the policy changes; the one inside registerAs() is already
  // given up and could not receive the push.
  WsClient ws(srv->port(), "/ws/agent");
  proto::Msg m = msg("register");
  m.ID = r.ID;
  m.Secret = r.Secret;
  ws.send(m);
  // This also takes the registration reply off the connection, so that the next message read from
  // ws is the policy.
  EXPECT_FALSE(ws.recv().NoPassword);

  std::string target = "/api/policy?id=" + r.ID + "&noPassword=true";
  // The wrong token differs from the right one only in its last character and the short one is a
  // true prefix, so a comparison of just a part would be noticed. The GET case has the right token
  // and fails on its method alone.
  struct Refused {
    const char* what;
    std::string method, headers;
    int status;
  } refused[] = {
      {"no token", "POST", "", 401},
      {"wrong token", "POST", "Authorization: Bearer admin-tajnx\r\n", 401},
      {"token prefix", "POST", "Authorization: Bearer admin\r\n", 401},
      {"GET", "GET", "Authorization: Bearer admin-tajna\r\n", 405},
  };
  for (auto& c : refused) {
    EXPECT_EQ(httpRequest(srv->port(), c.method, target, c.headers).status, c.status) << c.what;
  }
  // The token is right here, so the 404 is about the device ID.
  EXPECT_EQ(httpRequest(srv->port(), "POST", "/api/policy?id=111111111&noPassword=true",
                        "Authorization: Bearer admin-tajna\r\n")
                .status,
            404);

  HttpReply ok = httpRequest(srv->port(), "POST", target, "Authorization: Bearer admin-tajna\r\n");
  EXPECT_EQ(ok.status, 200);
  // ws is still registered under this ID, which is what makes the device online.
  EXPECT_THAT(ok.body, HasSubstr("\"online\":true"));
  proto::Msg p = ws.recv();
  EXPECT_EQ(p.Type, "policy");
  EXPECT_TRUE(p.NoPassword);

  // Kept across a new registration and in the file.
  EXPECT_TRUE(registerAs(r.ID, r.Secret).NoPassword);
  json::Value saved = state();
  for (auto& d : saved["devices"]) {
    if (d["id"] == r.ID) {
      EXPECT_TRUE(d["noPassword"].get<bool>());
    }
  }

  httpRequest(srv->port(), "POST", "/api/policy?id=" + r.ID + "&noPassword=false",
              "Authorization: Bearer admin-tajna\r\n");
  // The registration above replaced ws, so only a fresh connection sees it.
  EXPECT_FALSE(registerAs(r.ID, r.Secret).NoPassword);
}

// With no admin token set, the answer is 404 and not the 401 that a wrong token gets elsewhere:
// the path is treated as absent, not as locked.
TEST_F(AgentSide, AdminInterfaceOffWithoutToken) {
  Config c = config();
  c.adminToken = "";
  RunningServer s(c);
  EXPECT_EQ(httpRequest(s.port(), "POST", "/api/policy?id=1&noPassword=true",
                        "Authorization: Bearer \r\n")
                .status,
            404);
}

TEST_F(AgentSide, AdminDownloadsAnInstallerPackageForACompany) {
  const std::string admin = "Authorization: Bearer admin-tajna\r\n";
  const std::string target = "/api/package?enrollKey=firma-2&company=Ostrik%20d.o.o.";
  // Without a program to package there are no packages.
  EXPECT_EQ(httpRequest(srv->port(), "GET", target, admin).status, 404);

  // Plain text will do as the program, since the test only expects the same bytes back out of the
  // package.
  ASSERT_OK(writeFileAtomic(dir.file("zevrin-agent"), "PROGRAM-BYTES"));
  Config c = config();
  c.agentProgram = dir.file("zevrin-agent");
  RunningServer s(c);
  // The method and key cases carry the right token, so their 405 and 400 cannot come from a failed
  // login.
  const struct {
    const char* what;
    std::string method, target, headers;
    int status;
  } refused[] = {
      {"no token", "GET", target, "", 401},
      {"wrong token", "GET", target, "Authorization: Bearer admin-tajnx\r\n", 401},
      {"POST", "POST", target, admin, 405},
      {"unknown key", "GET", "/api/package?enrollKey=firma-3", admin, 400},
      {"no key", "GET", "/api/package", admin, 400},
  };
  for (const auto& r : refused)
    EXPECT_EQ(httpRequest(s.port(), r.method, r.target, r.headers).status, r.status) << r.what;

  HttpReply ok = httpRequest(s.port(), "GET", target, admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.contentType, "application/octet-stream");
  // Takes the download apart into program and configuration, so the checks below do not depend on
  // how the package is laid out.
  auto pkg = release::splitSetup(ok.body);
  ASSERT_OK(pkg);
  EXPECT_EQ(pkg->program, "PROGRAM-BYTES");
  EXPECT_EQ(pkg->config.Server, "ws://127.0.0.1") << "the Host the administrator used";
  EXPECT_EQ(pkg->config.EnrollKey, "firma-2");
  // The %20 of the query has to be decoded before the name goes into the package.
  EXPECT_EQ(pkg->config.Company, "Ostrik d.o.o.");
  EXPECT_EQ(pkg->config.Mode, "");

  ok = httpRequest(
      s.port(), "GET",
      "/api/package?enrollKey=firma-1&mode=quick&server=https%3A%2F%2Fpodrska.example.hr", admin);
  pkg = release::splitSetup(ok.body);
  ASSERT_OK(pkg);
  EXPECT_EQ(pkg->config.Server, "https://podrska.example.hr");
  EXPECT_EQ(pkg->config.Mode, "quick");
}

TEST_F(AgentSide, NewerConnectionReplacesOlder) {
  proto::Msg r = registerAs("", "");
  WsClient older(srv->port(), "/ws/agent"), newer(srv->port(), "/ws/agent");
  proto::Msg m = msg("register");
  m.ID = r.ID;
  m.Secret = r.Secret;
  older.send(m);
  // Waiting for this reply fixes the order. Otherwise the server might handle the other
  // registration first and close the wrong connection.
  ASSERT_EQ(older.recv().ID, r.ID);
  newer.send(m);
  ASSERT_EQ(newer.recv().ID, r.ID);
  EXPECT_FALSE(older.recvText().has_value());
  EXPECT_EQ(older.lastError, beast::websocket::error::closed);

  // Requests now go to the newer connection.
  WsClient console(srv->port(), "/ws/console");
  proto::Msg c = msg("connect");
  c.ID = r.ID;
  c.Password = "x";
  console.send(c);
  // newer has read only its registration reply so far, so the console's request must be the next
  // message on it.
  EXPECT_EQ(newer.recv().Type, "connect");
}

TEST(AgentPing, AnsweringAgentIsPingedAndKept) {
  Config c;
  c.pingInterval = std::chrono::milliseconds(100);
  RunningServer srv(c);
  WsClient ws(srv.port(), "/ws/agent");
  ws.send(msg("register"));
  proto::Msg r = ws.recv();
  ASSERT_EQ(r.Type, "registered");
  // The agent reads (and so answers pings) while nothing else happens.
  std::optional<std::string> got;
  // Beast answers pings only while a read is running, so the thread has to be reading during the
  // whole wait. got is written there and looked at only after join().
  std::thread reader([&] { got = ws.recvText(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  WsClient console(srv.port(), "/ws/console");
  proto::Msg req = msg("connect");
  req.ID = r.ID;
  // The request relayed to the agent gives the blocked read something to return, so that join()
  // can finish.
  console.send(req);
  reader.join();
  ASSERT_TRUE(got.has_value()) << ws.lastError.message();
  EXPECT_EQ(proto::decode(*got)->Type, "connect");
  // One second at 100 ms leaves room for about ten pings; asking for four allows for a slow
  // machine.
  EXPECT_GE(ws.pings, 4);
}

TEST(AgentPing, SilentAgentIsDropped) {
  Config c;
  c.pingInterval = std::chrono::milliseconds(100);
  RunningServer srv(c);
  WsClient ws(srv.port(), "/ws/agent");
  ws.send(msg("register"));
  proto::Msg r = ws.recv();
  // The client reads nothing, so it answers no ping: the server gives up
  // (after 200 ms; the rest is slack for a busy machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  WsClient console(srv.port(), "/ws/console");
  proto::Msg req = msg("connect");
  req.ID = r.ID;
  console.send(req);
  // The ID was issued a moment ago, so the error is about the missing connection: the console is
  // told that the agent is not connected.
  proto::Msg e = console.recv();
  EXPECT_EQ(e.Type, "error");
  EXPECT_THAT(e.Error, HasSubstr("nije spojen"));
}

}  // namespace
}  // namespace zevrin::signal::testing
