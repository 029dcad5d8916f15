// The commands of the status and service channels, decided for each client.
#include <gtest/gtest.h>

#include <vector>

#include "local/pipe_commands.h"
#include "log_capture.h"

namespace zevrin::local {
namespace {

using testing::LogCapture;

// The agent's side, recording what the channel asked of it.
struct RecordingAgent : StatusHandler {
  // Counts noteStatusRequest separately from calls, so the expected call lists name only password
  // and session actions.
  int requests = 0;
  std::vector<std::string> calls;
  bool policyOff = false;
  int live = 2;
  std::string pw = "abcd2345";

  void noteStatusRequest() override { ++requests; }
  agentStatus status() override {
    agentStatus st;
    st.ID = "123456789";
    st.Server = "wss://podrska.example";
    st.Version = "0.6.6";
    st.Online = true;
    // Builds a list of live equal entries. The list is set even when live is 0, so "no sessions"
    // stays distinct from an answer that carries no session state.
    st.Sessions.emplace(static_cast<size_t>(live), sessionInfo{"ana", {}});
    return st;
  }
  bool noPassword() override { return policyOff; }
  // The call is recorded before the policy is looked at, so a refused opening still shows in
  // calls. The second value tells whether a password was given.
  std::pair<std::string, bool> openTempPassword(bool renew) override {
    calls.push_back(renew ? "open renew" : "open");
    if (policyOff) return {"", false};
    return {pw, true};
  }
  void closeTempPassword() override { calls.push_back("close"); }
  // Returns how many sessions there were and leaves none, so a status taken afterwards differs
  // from one taken before: 2 ended, then 0 live.
  int endSessions(const std::string& reason) override {
    calls.push_back("end: " + reason);
    int n = live;
    live = 0;
    return n;
  }
};

TEST(StatusCommands, EachCommandForConsoleAndOtherClients) {
  const std::string sessionText =
      "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala";
  const std::string endText =
      "sesiju može prekinuti samo korisnik prijavljen na zaslon ovog računala";
  struct Case {
    std::string cmd;
    bool console;
    // Passed to statusCommand as its last argument; true stands for a one-time instance.
    bool quick;
    std::string error;
    std::string password;
    int ended;
    std::vector<std::string> calls;
    // Text the log must contain. Empty means that the log is not checked for this case, not that
    // it must be silent.
    std::string logged;
  };
  // The rows also fix which refusal wins: "pw-new" from elsewhere on a one-time instance gets the
  // one-time message, not the console one. "pw-close" from elsewhere is ignored without an error,
  // while "end" from elsewhere is refused with one. Names match exactly, so "STATUS" is unknown,
  // and so is "sas", which belongs to the service channel.
  for (const Case& c : std::vector<Case>{
           {"status", true, false, "", "", 0, {}, ""},
           {"status", false, false, "", "", 0, {}, ""},
           {"pw", true, false, "", "abcd2345", 0, {"open"}, ""},
           {"pw-new", true, false, "", "abcd2345", 0, {"open renew"}, ""},
           {"pw",
            false,
            false,
            sessionText,
            "",
            0,
            {},
            "Odbijen zahtjev za lozinkom iz druge Windows sesije"},
           {"pw-new", false, false, sessionText, "", 0, {}, ""},
           {"pw", true, true, "nije dostupno u jednokratnoj pomoći", "", 0, {}, ""},
           {"pw-new", false, true, "nije dostupno u jednokratnoj pomoći", "", 0, {}, ""},
           {"pw-close", true, false, "", "", 0, {"close"}, ""},
           {"pw-close", false, false, "", "", 0, {}, ""},
           {"end",
            true,
            false,
            "",
            "",
            2,
            {"end: korisnik računala je prekinuo sesiju"},
            "Korisnik je prekinuo udaljenu sesiju (ikona u traci)"},
           {"end", true, true, "", "", 2, {"end: korisnik računala je prekinuo sesiju"}, ""},
           {"end", false, false, endText, "", 0, {}, ""},
           {"", true, false, "nepoznata naredba", "", 0, {}, ""},
           {"STATUS", true, false, "nepoznata naredba", "", 0, {}, ""},
           {"sas", true, false, "nepoznata naredba", "", 0, {}, ""},
       }) {
    SCOPED_TRACE(c.cmd + (c.console ? " from the console" : " from elsewhere") +
                 (c.quick ? ", one-time instance" : ""));
    LogCapture log;
    // A new agent for each case, so calls starts empty and live at 2, whatever an earlier "end"
    // did.
    RecordingAgent agent;
    pipeResponse r = statusCommand(agent, pipeRequest{c.cmd, c.console}, c.quick);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Password, c.password);
    EXPECT_EQ(r.Ended, c.ended);
    EXPECT_EQ(agent.calls, c.calls);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    // Requests from the screen show that the tray is there; every answer,
    // refusals too, carries the state as it is after the command.
    EXPECT_EQ(agent.requests, c.console ? 1 : 0);
    EXPECT_EQ(r.ID, "123456789");
    EXPECT_EQ(r.Version, "0.6.6");
    EXPECT_TRUE(r.Online);
    ASSERT_TRUE(r.Sessions);
    // Compared with live as the command left it: after a successful "end" the answer reports Ended
    // 2 and an empty list, in the other cases two sessions.
    EXPECT_EQ(r.Sessions->size(), static_cast<size_t>(agent.live));
  }
}

// A password switched off by policy is not an error: the answer has an empty Password and sets
// NoPassword, and Error stays empty. Plain "status" reports the flag too, so a client can learn of
// it without asking for a password.
TEST(StatusCommands, PasswordsSwitchedOffByTheServer) {
  RecordingAgent agent;
  agent.policyOff = true;
  for (const char* cmd : {"pw", "pw-new", "status"}) {
    pipeResponse r = statusCommand(agent, pipeRequest{cmd, true}, false);
    EXPECT_EQ(r.Password, "") << cmd;
    EXPECT_TRUE(r.NoPassword) << cmd;
    EXPECT_EQ(r.Error, "") << cmd;
  }
  // A one-time instance never reports the policy.
  EXPECT_FALSE(statusCommand(agent, pipeRequest{"status", true}, true).NoPassword);

  // Ending nothing is no event for the log.
  LogCapture log;
  agent.live = 0;
  EXPECT_EQ(statusCommand(agent, pipeRequest{"end", true}, false).Ended, 0);
  EXPECT_FALSE(log.has("Korisnik je prekinuo udaljenu sesiju")) << log.text();
}

// A default Error in result means success. sent counts attempts, including those that return an
// error.
struct Sas : ServiceHandler {
  Error result;
  int sent = 0;
  Error sendSAS() override {
    ++sent;
    return result;
  }
};

TEST(ServiceCommands, CtrlAltDelAndNothingElse) {
  LogCapture log;
  Sas none;
  // A failure from the handler must come back as the answer's Error text, and the log must not
  // claim that the keys were sent.
  none.result = errSasUnavailable();
  pipeResponse r = serviceCommand(none, pipeRequest{"sas", false});
  EXPECT_EQ(r.Error, "sas.dll nije dostupan");
  EXPECT_FALSE(log.has("Poslan Ctrl+Alt+Del"));
  // The service's answers carry no state of an agent.
  EXPECT_EQ(r.ID, "");
  EXPECT_FALSE(r.Sessions);

  Sas works;
  // The request is marked as not from the console and still succeeds, so "sas" does not depend on
  // that flag.
  EXPECT_EQ(serviceCommand(works, pipeRequest{"sas", false}).Error, "");
  EXPECT_TRUE(log.has("Poslan Ctrl+Alt+Del (SendSAS)")) << log.text();
  for (const char* other : {"status", "pw", "end", ""}) {
    EXPECT_EQ(serviceCommand(works, pipeRequest{other, true}).Error, "nepoznata naredba") << other;
  }
  // Only the one "sas" request reached this handler; the four unknown commands were turned down
  // without calling sendSAS, although they were marked as coming from the console.
  EXPECT_EQ(works.sent, 1);
}

}  // namespace
}  // namespace zevrin::local
