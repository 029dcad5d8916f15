// The technician side: a console asks for a device, the request, the
// agent's verdict, offer, answer and bye are relayed between the two.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal/harness.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;

// Plays both ends of a remote session against a real server on loopback: WsClient objects stand in
// for the agent and the console, and each test checks what the server passes between them. agent()
// registers a device and stores its issued ID in id, which connectMsg() then reads, so an agent
// must register first and the latest one is the device asked for. The session's SID comes back to
// the console in "connecting" and to the agent in "connect"; the tests copy it into the messages
// that follow. Each test gets its own server from SetUp.
class ConsoleSide : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.enrollKeys = {"firma"};
    c.techTokens = {"tech-1", "tech-2"};
    proto::ICEServer stun, turn;
    stun.URLs = {"stun:10.77.0.1:3478"};
    turn.URLs = {"turn:10.77.0.1:3478?transport=udp"};
    turn.Username = "u";
    turn.Credential = "p";
    c.ice = {stun, turn};
    srv = std::make_unique<RunningServer>(c);
  }

  // A test agent that registered; id is its issued ID.
  std::unique_ptr<WsClient> agent(const std::string& enroll = "") {
    auto a = std::make_unique<WsClient>(srv->port(), "/ws/agent");
    proto::Msg m = msg("register");
    m.EnrollKey = enroll;
    a->send(m);
    proto::Msg r = a->recv();
    // EXPECT, because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.Type, "registered");
    // Overwrites the ID of an earlier agent; a test with two devices must save the first one if it
    // still needs it.
    id = r.ID;
    return a;
  }

  proto::Msg connectMsg(const std::string& password, const std::string& token = "") {
    proto::Msg c = msg("connect");
    // Scatters whitespace through the ID, so 123456789 goes out as " 123 456\t789 " and the server
    // has to strip it to find the device. With an empty id, substr(3, 3) throws std::out_of_range.
    c.ID = " " + id.substr(0, 3) + " " + id.substr(3, 3) + "\t" + id.substr(6) + " ";
    c.Password = password;
    c.Token = token;
    c.Technician = "Ana";
    return c;
  }

  // The clients are locals of the test body, so they are destroyed before this server stops.
  std::unique_ptr<RunningServer> srv;
  std::string id;
};

TEST_F(ConsoleSide, PasswordSessionRelaysEverything) {
  auto a = agent();
  WsClient console(srv->port(), "/ws/console");
  console.send(connectMsg("tajna lozinka"));

  proto::Msg ack = console.recv();
  EXPECT_EQ(ack.Type, "connecting");
  // The server answers with the bare ID, without the whitespace connectMsg put in.
  EXPECT_EQ(ack.ID, id);
  ASSERT_FALSE(ack.SID.empty());

  proto::Msg req = a->recv();
  EXPECT_EQ(req.Type, "connect");
  EXPECT_EQ(req.SID, ack.SID);
  EXPECT_EQ(req.Password, "tajna lozinka");
  EXPECT_FALSE(req.Authorized);
  EXPECT_EQ(req.Technician, "Ana");
  // Fatal, since the next line indexes the second entry.
  ASSERT_EQ(req.ICEServers.size(), 2u);
  EXPECT_EQ(req.ICEServers[1].Credential, "p");

  proto::Msg auth = msg("auth");
  auth.SID = req.SID;
  auth.OK = true;
  a->send(auth);
  // An accepted console gets the ICE servers together with the verdict; the refusal test checks
  // that a refused one gets none.
  proto::Msg ok = console.recv();
  EXPECT_EQ(ok.Type, "auth");
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.SID, req.SID);
  ASSERT_EQ(ok.ICEServers.size(), 2u);
  EXPECT_EQ(ok.ICEServers[0].URLs[0], "stun:10.77.0.1:3478");

  proto::Msg offer = msg("offer");
  offer.SID = req.SID;
  offer.SDP = "v=0 offer";
  console.send(offer);
  proto::Msg got = a->recv();
  EXPECT_EQ(got.Type, "offer");
  EXPECT_EQ(got.SID, req.SID);
  EXPECT_EQ(got.SDP, "v=0 offer");

  proto::Msg answer = msg("answer");
  answer.SID = req.SID;
  answer.SDP = "v=0 answer";
  a->send(answer);
  proto::Msg ans = console.recv();
  EXPECT_EQ(ans.Type, "answer");
  EXPECT_EQ(ans.SDP, "v=0 answer");

  proto::Msg bye = msg("bye");
  bye.SID = req.SID;
  bye.Error = "kanal slike zatvoren";
  a->send(bye);
  proto::Msg b = console.recv();
  EXPECT_EQ(b.Type, "bye");
  EXPECT_EQ(b.SID, req.SID);
  EXPECT_EQ(b.Error, "kanal slike zatvoren");
}

TEST_F(ConsoleSide, RefusalTextReachesConsoleUnchanged) {
  auto a = agent();
  WsClient console(srv->port(), "/ws/console");
  console.send(connectMsg("kriva"));
  proto::Msg req = a->recvType("connect");
  proto::Msg no = msg("auth");
  no.SID = req.SID;
  no.Error = "pogrešna lozinka";
  a->send(no);
  proto::Msg r = console.recvType("auth");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "pogrešna lozinka");
  EXPECT_TRUE(r.ICEServers.empty());

  // A refused session is gone: its offer is not relayed.
  proto::Msg offer = msg("offer");
  offer.SID = req.SID;
  offer.SDP = "v=0";
  console.send(offer);
  EXPECT_EQ(console.recv().Type, "error");
}

TEST_F(ConsoleSide, TechnicianTokens) {
  // The key is listed in enrollKeys, which makes this device a managed one that accepts technician
  // tokens.
  auto managed = agent("firma");
  std::string managedID = id;
  WsClient console(srv->port(), "/ws/console");
  // A password sent beside a valid token is dropped: the agent sees Authorized set and Password
  // empty.
  console.send(connectMsg("ignorirana", "tech-2"));
  proto::Msg req = managed->recv();
  EXPECT_TRUE(req.Authorized);
  EXPECT_TRUE(req.Password.empty());
  EXPECT_EQ(console.recv().Type, "connecting");

  // "tech" is a prefix of the configured "tech-1", so that row fails if tokens are compared only
  // in part.
  struct Case {
    const char* what;
    bool managed;
    std::string token, error;
  } cases[] = {
      {"unknown token", true, "tech-3", "token tehničara nije valjan"},
      {"token prefix", true, "tech", "token tehničara nije valjan"},
      {"device not managed", false, "tech-1", "nije upravljani uređaj"},
  };
  auto plain = agent();
  std::string plainID = id;
  for (auto& c : cases) {
    id = c.managed ? managedID : plainID;
    console.send(connectMsg("", c.token));
    proto::Msg e = console.recv();
    EXPECT_EQ(e.Type, "error") << c.what;
    EXPECT_THAT(e.Error, HasSubstr(c.error)) << c.what;
  }
  // Nothing reached either agent.
  managed->setTimeout(std::chrono::milliseconds(200));
  // recvText, because recv would report the expected silence as a failure. It must be the last
  // read, as a timed-out connection is unusable.
  EXPECT_FALSE(managed->recvText().has_value());
  // Tells silence from a closed connection, which would also give no text.
  EXPECT_EQ(managed->lastError, net::error::timed_out);
}

TEST_F(ConsoleSide, UnknownOfflineAndMalformedIDs) {
  { auto gone = agent(); }  // registered once, then disconnected
  std::string offline = id;
  WsClient console(srv->port(), "/ws/console");
  struct Case {
    std::string id, error;
  } cases[] = {
      {"123 456 780", "nepoznat ID uređaja 123 456 780"},
      {offline, "nije spojen na server"},
      {"12a", "neispravan ID"},
      {"   ", "neispravan ID"},
  };
  for (auto& c : cases) {
    // Built by hand: connectMsg cuts the ID at fixed positions and would throw on one as short as
    // "12a".
    proto::Msg m = msg("connect");
    m.ID = c.id;
    m.Password = "x";
    console.send(m);
    proto::Msg e = console.recv();
    EXPECT_EQ(e.Type, "error") << c.id;
    EXPECT_THAT(e.Error, HasSubstr(c.error)) << c.id;
  }
}

TEST_F(ConsoleSide, TechnicianLeavingSendsBye) {
  auto a = agent();
  std::string sidClosed, sidBye;
  {
    WsClient console(srv->port(), "/ws/console");
    // Two sessions are opened over one console connection; one ends by an explicit bye, the other
    // is left open for the close to end.
    console.send(connectMsg("x"));
    sidClosed = a->recv().SID;
    console.send(connectMsg("y"));
    sidBye = a->recv().SID;
    proto::Msg bye = msg("bye");
    bye.SID = sidBye;
    console.send(bye);
    EXPECT_EQ(a->recv().SID, sidBye);
    console.recv();  // connecting
    console.recv();  // connecting
    console.close();
  }
  proto::Msg b = a->recv();
  EXPECT_EQ(b.Type, "bye");
  EXPECT_EQ(b.SID, sidClosed);
  // Only once: the session that ended by "bye" is not repeated.
  a->setTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(a->recvText().has_value());
  EXPECT_EQ(a->lastError, net::error::timed_out);
}

TEST_F(ConsoleSide, AgentCannotAnswerForAnotherDevice) {
  auto other = agent();
  auto a = agent();  // id is now this agent's
  WsClient console(srv->port(), "/ws/console");
  console.send(connectMsg("x"));
  EXPECT_EQ(console.recv().Type, "connecting");
  std::string sid = a->recv().SID;

  // The other device learns the sid somehow and tries to use it.
  for (const char* type : {"auth", "bye"}) {
    proto::Msg m = msg(type);
    m.SID = sid;
    m.OK = true;
    m.Error = "lažno";
    other->send(m);
  }
  proto::Msg no = msg("auth");
  no.SID = sid;
  no.Error = "korisnik računala nije dopustio spajanje bez potvrde";
  a->send(no);
  // recv rather than recvType, which would skip over a forged bye had it been relayed.
  proto::Msg r = console.recv();
  EXPECT_EQ(r.Type, "auth");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "korisnik računala nije dopustio spajanje bez potvrde");
}

TEST_F(ConsoleSide, AgentGoneDuringSetup) {
  auto a = agent();
  WsClient console(srv->port(), "/ws/console");
  console.send(connectMsg("x"));
  std::string sid = a->recv().SID;
  // Taken off the queue so that the next read is the bye.
  console.recv();  // connecting
  a->close();
  a.reset();
  // The agent gave no verdict and sent no bye, so the server itself produces this one, with its
  // own error text.
  proto::Msg b = console.recv();
  EXPECT_EQ(b.Type, "bye");
  EXPECT_EQ(b.SID, sid);
  EXPECT_EQ(b.Error, "uređaj se odspojio od servera");
}

}  // namespace
}  // namespace zevrin::signal::testing
