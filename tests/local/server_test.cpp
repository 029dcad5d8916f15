// The server and client of the local channels over real sockets, with
// clients as processes of their own, as root and as nobody.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "local/linux/owned_fd.h"
#include "local/linux/pipe_listener.h"
#include "local/linux/socket_address.h"
#include "local/pipe_client.h"
#include "local/pipe_commands.h"
#include "local/pipe_names.h"
#include "local_fixture.h"
#include "log_capture.h"
#include "support/expect_ok.h"
#include "support/wait.h"
#include "test_sessions.h"

namespace zevrin::local {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::nobodyIds;
using testing::testProgram;

using testsupport::waitFor;

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    ::chmod(dir.c_str(), 0755);  // for the clients run as nobody
    path = dir + "/run/" + kStatusPipe;
  }
  void TearDown() override { server.reset(); }

  // A status server on path whose console is the session of consoleUid.
  void startStatus(long consoleUid, size_t maxClients = 64) {
    sessions = std::make_shared<testing::TestLoginSessions>(consoleUid);
    PipeServer::Options o;
    o.path = path;
    o.sessions = sessions;
    o.maxClients = maxClients;
    server = std::make_unique<PipeServer>(
        o, [a = agent](const pipeRequest& r) { return statusCommand(*a, r, false); });
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->serving(); })) << "the server took no name";
  }

  testsupport::TempDir tmp;
  std::string dir, path;
  std::shared_ptr<testing::ServedAgent> agent = std::make_shared<testing::ServedAgent>();
  std::shared_ptr<testing::TestLoginSessions> sessions;
  std::unique_ptr<PipeServer> server;
};

TEST_F(LocalServer, EveryLocalUserGetsTheStateOnlyTheConsoleUserThePassword) {
  startStatus(0);
  // The run directory is made with its mode, the socket open to all users.
  EXPECT_EQ(testing::modeOf(dir + "/run"), S_IFDIR | 0755);
  EXPECT_EQ(testing::modeOf(path), S_IFSOCK | 0666);
  agent->addSession("ana");

  auto nobody = nobodyIds();
  auto st = testing::runQuery(path, "status", nobody);
  EXPECT_EQ(st.error, "none") << st.output;
  EXPECT_NE(st.answer.find("\"technician\":\"ana\""), std::string::npos) << st.answer;

  testing::LogCapture log;
  auto pw = testing::runQuery(path, "pw", nobody);
  EXPECT_EQ(pw.error, "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala")
      << pw.output;
  EXPECT_EQ(pw.answer.find("\"password\""), std::string::npos) << pw.answer;
  EXPECT_TRUE(log.has("Odbijen zahtjev za lozinkom iz druge Windows sesije")) << log.text();
  auto end = testing::runQuery(path, "end", nobody);
  EXPECT_EQ(end.error, "sesiju može prekinuti samo korisnik prijavljen na zaslon ovog računala");
  EXPECT_NE(end.answer.find("\"technician\":\"ana\""), std::string::npos) << end.answer;

  // Root at the console gets it, from a process of its own.
  auto own = testing::runQuery(path, "pw");
  EXPECT_EQ(own.error, "none") << own.output;
  EXPECT_NE(own.answer.find("\"password\":\"lozinka1\""), std::string::npos) << own.answer;

  // The session decides, not being root: with nobody at the console, root
  // is refused and nobody is given the password.
  sessions->setConsoleUid(nobody.first);
  EXPECT_EQ(testing::runQuery(path, "pw").error,
            "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala");
  auto theirs = testing::runQuery(path, "pw", nobody);
  EXPECT_EQ(theirs.error, "none") << theirs.output;
  EXPECT_NE(theirs.answer.find("\"password\":\"lozinka1\""), std::string::npos);
  sessions->setConsoleUid(testing::TestLoginSessions::kNobodyAtConsole);
  EXPECT_NE(testing::runQuery(path, "pw", nobody).error, "none");
  // Only the requests from the console session count as the tray's.
  EXPECT_EQ(agent->requests(), 2);
}

TEST_F(LocalServer, HostileClientsNeitherStopItNorLeakDescriptors) {
  startStatus(0);
  const size_t before = testing::openDescriptors();
  {
    std::vector<std::pair<std::string, std::unique_ptr<Child>>> hostile;
    for (const char* kind : {"garbage", "oversize", "half", "silent", "hangup"}) {
      hostile.emplace_back(
          kind, std::make_unique<Child>(testProgram("local_test_client"),
                                        std::vector<std::string>{"hostile", path, kind}));
      ASSERT_TRUE(hostile.back().second->waitLine("connected", 10s))
          << kind << ": " << hostile.back().second->output();
    }
    // While the silent ones hold their connections, others are served.
    for (int i = 0; i < 5; ++i) {
      auto [resp, err] = queryPipeAt(path, "status");
      ASSERT_OK(err);
      EXPECT_EQ(resp.ID, "123456789");
    }
    for (auto& [kind, c] : hostile) {
      ASSERT_EQ(c->wait(20s), 0) << kind << ": " << c->output();
      std::string out = c->output();
      if (std::string(kind) == "hangup") continue;
      // None of them is answered; each is cut off (the silent ones after the
      // exchange's time), none waits for its own 15 s.
      EXPECT_NE(out.find("got: 0 bytes"), std::string::npos) << kind << ": " << out;
      EXPECT_TRUE(out.find("end: eof") != std::string::npos ||
                  out.find("end: reset") != std::string::npos)
          << kind << ": " << out;
    }

    // A thousand connections at once: the server takes what it may serve,
    // the rest wait in the queue, and all of them go in the end.
    Child flood(testProgram("local_test_client"), {"flood", path, "1000"});
    ASSERT_TRUE(flood.waitLine("connected 1000", 30s)) << flood.output();
    EXPECT_TRUE(waitFor([&] { return server->clients() == 64; })) << server->clients();
    EXPECT_LE(server->clients(), 64u);
    flood.send("close");
    ASSERT_EQ(flood.wait(20s), 0) << flood.output();
  }
  ASSERT_TRUE(waitFor([&] { return server->clients() == 0; })) << server->clients();
  auto [resp, err] = queryPipeAt(path, "status");
  EXPECT_OK(err);
  EXPECT_TRUE(server->serving());
  EXPECT_TRUE(waitFor([&] { return testing::openDescriptors() == before; }))
      << testing::openDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(LocalServer, ServiceChannelAnswersRootOnly) {
  path = dir + "/run/" + kServicePipe;
  PipeServer::Options o;
  o.path = path;
  o.access = PipeAccess::RootOnly;
  struct NoSas : ServiceHandler {
    Error sendSAS() override { return errSasUnavailable(); }
  };
  auto sas = std::make_shared<NoSas>();
  server = std::make_unique<PipeServer>(
      o, [sas](const pipeRequest& r) { return serviceCommand(*sas, r); });
  server->start();
  ASSERT_TRUE(waitFor([&] { return server->serving(); }));
  EXPECT_EQ(testing::modeOf(path), S_IFSOCK | 0600);

  auto root = testing::runQuery(path, "sas");
  EXPECT_EQ(root.error, "sas.dll nije dostupan") << root.output;
  EXPECT_NE(root.answer.find("\"sessions\":null"), std::string::npos) << root.answer;

  // The file's mode keeps others out; where it did not, the peer check does.
  auto nobody = nobodyIds();
  auto denied = testing::runQuery(path, "sas", nobody);
  EXPECT_EQ(denied.error, path + ": Permission denied") << denied.output;
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto dropped = testing::runQuery(path, "sas", nobody);
  EXPECT_EQ(dropped.error, path + ": kanal je zatvoren bez odgovora") << dropped.output;
}

// A server of our own making that answers each connection with fixed bytes.
class RawServer {
 public:
  RawServer(const std::string& path, std::string reply, bool answer = true)
      : path_(path), reply_(std::move(reply)) {
    auto a = unixAddress(path);
    fd_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 ||
        ::listen(fd_.get(), 8) != 0)
      ADD_FAILURE() << "bind " << path;
    if (answer) thread_ = std::thread([this] { serveOne(); });
  }
  ~RawServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void serveOne() {
    OwnedFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) return;
    char buf[2048];
    if (::read(c.get(), buf, sizeof buf) <= 0) return;
    if (!reply_.empty() && ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
  }
  std::string path_, reply_;
  OwnedFd fd_;
  std::thread thread_;
};

TEST_F(LocalServer, QueryErrors) {
  ::mkdir((dir + "/run").c_str(), 0755);
  // Nobody serves: no socket file, or one left by a server that died.
  {
    auto [resp, err] = queryPipeAt(path, "status");
    EXPECT_TRUE(err.is(errNoPipeServer())) << err.text();
    EXPECT_EQ(err.text(), path + ": No such file or directory");
  }
  {
    auto a = unixAddress(path);
    OwnedFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a), 0);
    dead.reset();
    auto [resp, err] = queryPipeAt(path, "status");
    EXPECT_TRUE(err.is(errNoPipeServer())) << err.text();
    ::unlink(path.c_str());
  }
  // Servers that answer wrong.
  struct Case {
    std::string reply;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", path + ": kanal je zatvoren bez odgovora"},
           {"{\"id\":\"1\"}", path + ": kanal je zatvoren bez odgovora"},
           {"nije json\n", "neispravan JSON"},
           {"[1]\n", "json: poruka nije objekt"},
           {std::string(kMaxResponseLine, ' ') + "{}\n",
            path + ": odgovor je dulji od 65536 bajtova"},
       }) {
    RawServer raw(path, c.reply);
    auto [resp, err] = queryPipeAt(path, "status");
    EXPECT_EQ(err.text(), c.error) << c.reply.substr(0, 20);
    EXPECT_FALSE(err.is(errNoPipeServer()));
  }
  {
    // The longest answer that fits still comes through.
    std::string json = "{\"id\":\"" + std::string(kMaxResponseLine - 10, '7') + "\"}\n";
    ASSERT_EQ(json.size(), kMaxResponseLine);
    RawServer raw(path, json);
    auto [resp, err] = queryPipeAt(path, "status");
    EXPECT_OK(err);
    EXPECT_EQ(resp.ID.size(), kMaxResponseLine - 10);
  }
  {
    // A server that never answers: the exchange ends after its time.
    RawServer mute(path, "", false);
    auto [resp, err] = queryPipeAt(path, "status");
    EXPECT_TRUE(err.is(errPipeTimeout())) << err.text();
    EXPECT_EQ(err.text(), path + ": kanal nije odgovorio na vrijeme");
  }
  // A command that the server does not know: the answer and its error.
  startStatus(0);
  auto [resp, err] = queryPipeAt(path, "reboot");
  EXPECT_EQ(err.text(), "nepoznata naredba");
  EXPECT_EQ(resp.Error, "nepoznata naredba");
  EXPECT_EQ(resp.ID, "123456789");
}

TEST_F(LocalServer, ABusyServerIsNotWaitedFor) {
  ::mkdir((dir + "/run").c_str(), 0755);
  auto a = unixAddress(path);
  OwnedFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a), 0);
  ASSERT_EQ(::listen(l.get(), 0), 0);
  // Fill the queue of a server that accepts nobody.
  std::vector<OwnedFd> waiting;
  for (int i = 0; i < 4; ++i) {
    OwnedFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) break;
    waiting.push_back(std::move(c));
  }
  auto [resp, err] = queryPipeAt(path, "status");
  EXPECT_EQ(err.text(), path + ": Resource temporarily unavailable");
  EXPECT_FALSE(err.is(errPipeTimeout()));
}

TEST_F(LocalServer, TheNameIsTakenOnceAndStaleFilesAreReplaced) {
  auto first = PipeListener::claim(path, PipeAccess::EveryLocalUser);
  ASSERT_OK(first);
  auto second = PipeListener::claim(path, PipeAccess::EveryLocalUser);
  EXPECT_TRUE(second.error().is(errPipeInUse())) << second.error().text();
  first->reset();
  EXPECT_EQ(testing::modeOf(path), 0u) << "the socket file goes with its listener";

  // A socket file without a server behind it is replaced.
  {
    auto a = unixAddress(path);
    OwnedFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a), 0);
  }
  auto again = PipeListener::claim(path, PipeAccess::EveryLocalUser);
  ASSERT_OK(again);
  again->reset();

  // A process that listens on the name without its lock keeps it too.
  {
    auto a = unixAddress(path);
    OwnedFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a), 0);
    ASSERT_EQ(::listen(other.get(), 4), 0);
    auto taken = PipeListener::claim(path, PipeAccess::EveryLocalUser);
    EXPECT_TRUE(taken.error().is(errPipeInUse())) << taken.error().text();
    EXPECT_EQ(testing::modeOf(path) & S_IFMT, static_cast<mode_t>(S_IFSOCK));
    ::unlink(path.c_str());
  }

  // Anything else under the name is left alone.
  { std::ofstream(path) << "podaci"; }
  auto file = PipeListener::claim(path, PipeAccess::EveryLocalUser);
  EXPECT_EQ(file.error().text(), path + ": postoji, a nije utičnica");
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "podaci");
}

}  // namespace
}  // namespace zevrin::local
