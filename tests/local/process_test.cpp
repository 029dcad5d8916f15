// The test server program as the helper or the service would serve: its
// state through the status channel while sessions come and go, the one-time
// password, ending sessions, and one server per name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "local_fixture.h"
#include "support/expect_ok.h"

namespace zevrin::local {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::testProgram;

class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    ::chmod(dir.c_str(), 0755);  // for the clients run as nobody
    runDirEnv = "ZEVRIN_RUN_DIR=" + dir + "/run";
    path = dir + "/run/" + kStatusPipe;
  }

  // The server program, serving the name of this installation in the run
  // directory (with args as given); ready once it says so.
  std::unique_ptr<Child> start(std::vector<std::string> args, bool ready = true) {
    Child::Options o;
    o.env = {runDirEnv};
    auto c = std::make_unique<Child>(testProgram("local_test_server"), args, o);
    if (ready) {
      EXPECT_TRUE(c->waitLine("serving", 10s)) << c->output();
    }
    return c;
  }
  // Tells the program to change its state and waits until it has.
  static void tell(Child& c, const std::string& line) {
    c.send(line);
    ASSERT_TRUE(c.waitLine("done " + line, 10s)) << c.output();
  }
  pipeResponse ask(const std::string& cmd) {
    auto [resp, err] = queryPipeAt(path, cmd);
    EXPECT_OK(err) << cmd;
    return resp;
  }
  static std::vector<std::string> technicians(const pipeResponse& r) {
    std::vector<std::string> out;
    if (r.Sessions)
      for (auto& s : *r.Sessions) out.push_back(s.Technician);
    return out;
  }

  testsupport::TempDir tmp;
  std::string dir, runDirEnv, path;
};

TEST_F(ServerProgram, StatusFollowsSessionsAsTheyComeAndGo) {
  auto helper = start({"-console-uid", "0"});
  pipeResponse r = ask("status");
  EXPECT_EQ(r.ID, "111222333");
  EXPECT_EQ(r.Version, "0.6.6");
  EXPECT_TRUE(r.Online);
  ASSERT_TRUE(r.Sessions) << "no sessions is an empty list";
  EXPECT_TRUE(r.Sessions->empty());

  tell(*helper, "add ana");
  tell(*helper, "add marko");
  r = ask("status");
  EXPECT_EQ(technicians(r), (std::vector<std::string>{"ana", "marko"}));
  ASSERT_EQ(r.Sessions->size(), 2u);
  EXPECT_LE(r.Sessions->at(0).Since, r.Sessions->at(1).Since);
  EXPECT_GT(r.Sessions->at(0).Since, std::chrono::system_clock::now() - 1h);

  tell(*helper, "remove");
  tell(*helper, "online off");
  r = ask("status");
  EXPECT_EQ(technicians(r), (std::vector<std::string>{"marko"}));
  EXPECT_FALSE(r.Online);

  // The same through the client program, as nobody: the raw answer.
  auto other = testing::runQuery(path, "status", testing::nobodyIds());
  EXPECT_EQ(other.error, "none") << other.output;
  EXPECT_NE(other.answer.find("\"online\":false,\"sessions\":[{\"technician\":\"marko\""),
            std::string::npos)
      << other.answer;
}

TEST_F(ServerProgram, OneTimePasswordFlow) {
  auto helper = start({"-console-uid", "0"});
  std::string pw = ask("pw").Password;
  EXPECT_EQ(pw.size(), 8u);
  EXPECT_EQ(ask("pw").Password, pw) << "asking again keeps it alive";
  std::string renewed = ask("pw-new").Password;
  EXPECT_EQ(renewed.size(), 8u);
  EXPECT_NE(renewed, pw);
  EXPECT_EQ(ask("pw").Password, renewed);
  EXPECT_EQ(ask("pw-close").Password, "");
  EXPECT_TRUE(helper->waitLine("test: password closed", 10s)) << helper->output();
  std::string fresh = ask("pw").Password;
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_NE(fresh, renewed);

  // Switched off by the server: no password, and the window is told why.
  tell(*helper, "policy on");
  pipeResponse off = ask("pw");
  EXPECT_EQ(off.Password, "");
  EXPECT_TRUE(off.NoPassword);
  EXPECT_EQ(off.Error, "");
}

TEST_F(ServerProgram, EndSessionsFromALocalClient) {
  auto helper = start({"-console-uid", "0"});
  tell(*helper, "add ana");
  tell(*helper, "add marko");
  // Refused to a user who is not at the screen, done for the one who is.
  auto refused = testing::runQuery(path, "end", testing::nobodyIds());
  EXPECT_EQ(refused.error,
            "sesiju može prekinuti samo korisnik prijavljen na zaslon ovog računala");
  auto ended = testing::runQuery(path, "end");
  EXPECT_EQ(ended.error, "none") << ended.output;
  EXPECT_NE(ended.answer.find("\"sessions\":[],\"ended\":2"), std::string::npos) << ended.answer;
  EXPECT_TRUE(helper->waitLine("test: ended 2 (korisnik računala je prekinuo sesiju)", 10s));
  EXPECT_TRUE(helper->waitLine("Korisnik je prekinuo udaljenu sesiju (ikona u traci)", 10s))
      << helper->output();
  EXPECT_TRUE(ask("status").Sessions->empty());
}

TEST_F(ServerProgram, OneTimeInstanceServesItsOwnNameWithoutPasswords) {
  auto quick = start({"-quick", "-console-uid", "0"});
  path = dir + "/run/" + kQuickStatusPipe;
  auto [resp, err] = queryPipeAt(path, "pw");
  EXPECT_EQ(err.text(), "nije dostupno u jednokratnoj pomoći");
  EXPECT_EQ(resp.ID, "111222333");
  EXPECT_TRUE(queryPipeAt(dir + "/run/" + kStatusPipe, "status").second.is(errNoPipeServer()));
}

TEST_F(ServerProgram, ASecondServerWaitsUntilTheFirstHasGone) {
  auto first = start({"-id", "100000001", "-retry-ms", "1000"});
  auto second = start({"-id", "200000002", "-retry-ms", "1000"}, false);
  // Refused while the first lives, and tried again.
  std::string refusal = "Kanal " + path + ": kanal već poslužuje drugi proces – ponovno za 1 s";
  ASSERT_TRUE(second->waitLine(refusal, 10s)) << second->output();
  EXPECT_EQ(ask("status").ID, "100000001");

  // The first dies and leaves its socket file behind; the second takes over.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
  ASSERT_TRUE(second->waitLine("serving", 10s)) << second->output();
  EXPECT_EQ(ask("status").ID, "200000002");

  // An orderly stop removes the file: nobody serves the name any more.
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0) << second->output();
  EXPECT_EQ(testing::modeOf(path), 0u);
  auto [resp, err] = queryPipeAt(path, "status");
  EXPECT_TRUE(err.is(errNoPipeServer())) << err.text();
}

TEST_F(ServerProgram, ServiceChannel) {
  auto service = start({"-service"});
  path = dir + "/run/" + kServicePipe;
  auto [resp, err] = queryPipeAt(path, "sas");
  EXPECT_EQ(err.text(), "sas.dll nije dostupan");
  EXPECT_FALSE(resp.Sessions);
  EXPECT_EQ(queryPipeAt(path, "status").second.text(), "nepoznata naredba");
}

}  // namespace
}  // namespace zevrin::local
