// The agent's telemetry loop, the log package that the server asks for and
// the restarts it schedules, against a scripted server connection: the
// schedule runs on a clock of the test's own, the package goes to an HTTP
// server on loopback, and restarts to a fake rebooter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/fake_server.h"
#include "agent/status_handler.h"
#include "core/files.h"
#include "core/process.h"
#include "support/expect_ok.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace std::chrono_literals;
using zevrin::testing::FakeLink;
using zevrin::testing::LogCapture;
using zevrin::testsupport::HttpServer;
using zevrin::testsupport::Reply;
using zevrin::testsupport::SeenRequest;

namespace {

// The telemetry schedule's clock: it moves only when the test says so, and
// the test can wait until the loop has read it twice more. The loop reads it
// every few milliseconds while it waits, so after an event (a kick, a
// snapshot sent, an advance) two reads mean that it has worked out its next
// step and waits for it.
class ParkClock : public Clock {
 public:
  time_point now() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++reads_;
    cv_.notify_all();
    return now_;
  }
  void sleep(duration d) override { advance(d); }
  void advance(duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += d;
  }
  bool parked() {
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t want = reads_ + 2;
    return cv_.wait_for(lk, 10s, [&] { return reads_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{std::chrono::hours(2000)};
  uint64_t reads_ = 0;
};

// A computer whose program list the test sets.
class FakeCollector : public telemetry::Collector {
 public:
  telemetry::Snapshot collectTelemetry() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++count_;
    telemetry::Snapshot s;
    s.Hostname = "racunalo";
    s.Arch = "amd64";
    s.AgentVersion = "0.6.6";
    auto sorted = telemetry::SortPrograms(programs_);
    s.Programs = std::move(sorted.programs);
    s.ProgramsHash = std::move(sorted.hash);
    return s;
  }
  void setPrograms(std::vector<telemetry::Program> p) {
    std::lock_guard<std::mutex> lk(mu_);
    programs_ = std::move(p);
  }
  int count() {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::vector<telemetry::Program> programs_{{"bash", "5.2", "Debian", ""}};
  int count_ = 0;
};

// A connection whose next "telemetry" write fails when told.
class FlakyLink : public FakeLink {
 public:
  std::atomic<bool> failNextTelemetry{false};
  std::atomic<int> failed{0};
  Error writeText(std::string_view text, std::chrono::milliseconds d) override {
    if (text.find(R"("type":"telemetry")") != std::string_view::npos &&
        failNextTelemetry.exchange(false)) {
      ++failed;
      return Error::make("veza prekinuta");
    }
    return FakeLink::writeText(text, d);
  }
};

struct ServerRequests : ::testing::Test {
  testsupport::TempDir tmp{"maint"};
  std::string dir = tmp.path();
  options opt;
  FakeClock clock;
  ParkClock telemClock;
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  std::shared_ptr<reboot::FakeRebooter> rebooter = std::make_shared<reboot::FakeRebooter>();
  std::mutex mu;
  std::deque<std::shared_ptr<FakeLink>> links;
  std::string titleText;
  std::function<Error(const std::string&, const std::string&, const std::string&,
                      const std::string&)>
      permanentInstall;
  std::shared_ptr<Agent> agent;
  std::thread reader;

  void SetUp() override {
    opt.Server = "ws://127.0.0.1:8080";
    opt.Password = "abcdefgh";
    opt.ConfigPath = dir + "/ZevrinAgent/agent.json";
  }
  void TearDown() override {
    if (agent) {
      agent->stop("kraj testa");
      if (reader.joinable()) reader.join();
      agent->shutdown();
      agent.reset();
    }
  }

  std::string title() {
    std::lock_guard<std::mutex> lk(mu);
    return titleText;
  }

  void start() {
    Agent::Deps d;
    d.clock = &clock;
    d.dial = [this](const std::string&) -> Result<std::shared_ptr<ServerLink>> {
      std::lock_guard<std::mutex> lk(mu);
      if (links.empty()) return Error::make("connection refused");
      auto l = links.front();
      links.pop_front();
      return std::shared_ptr<ServerLink>(l);
    };
    d.hostname = [] { return std::string("racunalo"); };
    d.print = [](const std::string&) {};
    d.setTitle = [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      titleText = t;
    };
    d.collector = collector;
    d.telemetryClock = &telemClock;
    d.telemetryJitter = [](Clock::duration) -> Clock::duration { return 100s; };
    d.rebooter = rebooter;
    d.permanentInstall = permanentInstall;
    agent = std::make_shared<Agent>(opt, std::move(d));
    agent->loadConfig();
  }

  // Serves one connection on a thread of its own: the agent registers and
  // reads what the test pushes until the test hangs up.
  template <class L = FakeLink>
  std::shared_ptr<L> connect() {
    auto l = std::make_shared<L>();
    {
      std::lock_guard<std::mutex> lk(mu);
      titleText.clear();
      links.push_back(l);
    }
    if (reader.joinable()) reader.join();
    reader = std::thread([a = agent] { a->connection().run().ignore(); });
    return l;
  }
  // Pushes "registered" and waits until the agent has handled it.
  void registerOn(FakeLink& l) {
    {
      std::lock_guard<std::mutex> lk(mu);
      titleText.clear();
    }
    proto::Msg m;
    m.Type = "registered";
    m.ID = "123456789";
    m.Secret = "s3cret";
    l.push(m);
    for (int i = 0; i < 1000 && title().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(title().empty()) << "the registration was not handled";
  }
  void hangUp(FakeLink& l) {
    l.hangUp();
    reader.join();
  }

  // The messages of the given type that the agent sent on l, waiting until
  // there are n of them.
  static std::vector<proto::Msg> sentOf(FakeLink& l, const std::string& type, size_t n = 0) {
    std::vector<proto::Msg> out;
    for (int i = 0; i < 2500; ++i) {
      out.clear();
      for (auto& m : l.sent())
        if (m.Type == type) out.push_back(m);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }
  // The n-th snapshot sent on l (counting from 1), as JSON.
  static nlohmann::json snapshot(FakeLink& l, size_t n) {
    auto sent = sentOf(l, "telemetry", n);
    if (sent.size() < n) {
      ADD_FAILURE() << "snapshot " << n << " was not sent";
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(sent[n - 1].Data);
  }
};

// ---- telemetry -----------------------------------------------------------

// The first snapshot after a registration carries the program list; later
// ones every 15 minutes only when the list changed since the last one that
// reached the server; a re-registration sends the list again.
TEST_F(ServerRequests, SnapshotsCarryTheProgramsAfterARegistrationAndWhenTheyChange) {
  opt.Service = true;
  opt.Verbose = true;
  LogCapture log;
  start();
  auto l = connect<FlakyLink>();
  registerOn(*l);

  // 20 seconds after the first registration of the process.
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(19s);
  ASSERT_TRUE(telemClock.parked());
  EXPECT_EQ(collector->count(), 0);
  telemClock.advance(1s);
  auto first = snapshot(*l, 1);
  ASSERT_TRUE(first.contains("programs")) << first.dump();
  EXPECT_EQ(first["programs"][0]["name"], "bash");
  const std::string hash1 = first.value("programsHash", "");
  EXPECT_EQ(hash1.size(), 16u);
  EXPECT_EQ(first["hostname"], "racunalo");

  // 15 minutes later, unchanged: the hash without the list.
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(15min);
  auto second = snapshot(*l, 2);
  EXPECT_FALSE(second.contains("programs")) << second.dump();
  EXPECT_EQ(second.value("programsHash", ""), hash1);

  // Changed: the list again.
  collector->setPrograms({{"bash", "5.2", "Debian", ""}, {"zevrin-agent", "0.6.6", "Zevrin", ""}});
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(15min);
  auto third = snapshot(*l, 3);
  ASSERT_TRUE(third.contains("programs")) << third.dump();
  EXPECT_EQ(third["programs"].size(), 2u);
  const std::string hash2 = third.value("programsHash", "");
  EXPECT_NE(hash2, hash1);

  // A snapshot that does not reach the server is not remembered: with the
  // list changed back, the failed one carried it, and so does the next.
  collector->setPrograms({{"bash", "5.2", "Debian", ""}});
  l->failNextTelemetry = true;
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(15min);
  for (int i = 0; i < 2500 && l->failed == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(l->failed, 1);
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(15min);
  auto fourth = snapshot(*l, 4);
  EXPECT_TRUE(fourth.contains("programs")) << fourth.dump();
  EXPECT_EQ(fourth.value("programsHash", ""), hash1);

  // A later registration: 20 s plus the random part, then the list even
  // though nothing changed.
  ASSERT_TRUE(telemClock.parked());
  registerOn(*l);
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(20s);
  ASSERT_TRUE(telemClock.parked());
  EXPECT_EQ(sentOf(*l, "telemetry").size(), 4u);
  telemClock.advance(100s);
  auto fifth = snapshot(*l, 5);
  EXPECT_TRUE(fifth.contains("programs")) << fifth.dump();

  for (int i = 0; i < 2500 && log.count("Telemetrija poslana (") < 5; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(log.count("Telemetrija poslana ("), 5u) << log.text();
  EXPECT_NE(log.text().find(", programa 1)"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(", programa 0)"), std::string::npos) << log.text();
  hangUp(*l);
}

// The snapshot goes out on whatever connection is up: none while the agent
// is disconnected, and a new connection's registration brings it.
TEST_F(ServerRequests, ASnapshotWithoutAConnectionIsDroppedAndTheNextConnectionGetsOne) {
  opt.Demo = true;
  start();
  auto l1 = connect();
  registerOn(*l1);
  hangUp(*l1);
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(20s);  // collected, but there is no connection
  for (int i = 0; i < 2500 && collector->count() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(collector->count(), 1);
  EXPECT_TRUE(sentOf(*l1, "telemetry").empty());

  auto l2 = connect();
  registerOn(*l2);
  ASSERT_TRUE(telemClock.parked());
  telemClock.advance(120s);
  EXPECT_TRUE(snapshot(*l2, 1).contains("programs"));
  hangUp(*l2);
}

// Only the installed helper and the demo report; a portable agent and a
// one-time helper do not.
TEST_F(ServerRequests, OnlyTheInstalledHelperAndTheDemoSendTelemetry) {
  struct Case {
    bool service, quick, demo, sends;
  } cases[] = {
      {true, false, false, true},
      {false, false, true, true},
      {false, false, false, false},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    opt.Service = c.service;
    opt.Quick = c.quick;
    opt.Demo = c.demo;
    start();
    EXPECT_EQ(agent->sendsTelemetry(), c.sends) << c.service << c.quick << c.demo;
    agent->stop("kraj");
    agent->shutdown();
    agent.reset();
  }
}

// ---- the log package -----------------------------------------------------

// The files inside a ZIP archive, by name (unzip reads them).
std::map<std::string, std::string> unzipAll(const std::string& zip, const std::string& dir) {
  std::string path = dir + "/paket.zip";
  EXPECT_OK(writeFileAtomic(path, zip));
  auto list = runCaptured({"/usr/bin/zipinfo", "-1", path});
  EXPECT_OK(list);
  std::map<std::string, std::string> out;
  std::string names = list.ok() ? list->output : "";
  size_t start = 0;
  while (start < names.size()) {
    size_t nl = names.find('\n', start);
    if (nl == std::string::npos) nl = names.size();
    std::string name = names.substr(start, nl - start);
    start = nl + 1;
    if (name.empty()) continue;
    auto body = runCaptured({"/usr/bin/unzip", "-p", path, name});
    EXPECT_OK(body);
    if (body.ok()) out[name] = body->output;
  }
  return out;
}

// "logs" uploads the package to the server's HTTP address with the token;
// reading goes on meanwhile, and nothing answers on the connection.
TEST_F(ServerRequests, LogsAreUploadedWithTheTokenWhileTheConnectionGoesOn) {
  std::filesystem::create_directories(dir + "/ZevrinAgent/logs");
  std::ofstream(dir + "/ZevrinAgent/logs/helper.log") << "pomoćni proces\n";
  std::ofstream(dir + "/ZevrinAgent/logs/drugo.txt") << "ne ide u paket\n";
  struct Case {
    bool service;
    const char* mode;
    bool withFiles;
  } cases[] = {{true, "servis (pomoćni proces)", true}, {false, "prijenosni", false}};
  for (const Case& c : cases) {
    HttpServer srv([](const SeenRequest&) {
      Reply r;
      r.hold = true;  // until released: the upload is still running
      return r;
    });
    opt.Server = "ws://127.0.0.1:" + std::to_string(srv.port());
    opt.Service = c.service;
    LogCapture log;
    start();
    auto l = connect();
    registerOn(*l);
    proto::Msg logs;
    logs.Type = "logs";
    logs.Token = "t&k n";
    l->push(logs);
    ASSERT_TRUE(srv.waitRequests(1));

    // The connection is read while the upload waits for its answer.
    proto::Msg connect;
    connect.Type = "connect";
    connect.SID = "s1";
    connect.Password = "abcdefgh";
    l->push(connect);
    auto auth = sentOf(*l, "auth", 1);
    ASSERT_EQ(auth.size(), 1u);
    srv.release();
    for (int i = 0; i < 2500 && !log.has("Zapisi poslani serveru na zahtjev ("); ++i)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(log.has("Zapisi poslani serveru na zahtjev (")) << log.text();

    auto seen = srv.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/agent/logs?token=t%26k+n");
    EXPECT_EQ(seen.header("content-type"), "application/zip");
    auto files = unzipAll(seen.body, dir);
    ASSERT_TRUE(files.count("info.txt")) << seen.body.size();
    const std::string& info = files["info.txt"];
    EXPECT_EQ(info.rfind("Zevrin agent 0.6.6 (linux/amd64)\n", 0), 0u) << info;
    EXPECT_NE(info.find(std::string("\nNačin: ") + c.mode + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nRačunalo: racunalo\nID: 123 456 789\nServer: " + opt.Server + "\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\nSesija u tijeku: 0\n"), std::string::npos) << info;
    EXPECT_TRUE(files.count("ovaj-proces.log"));
    EXPECT_EQ(files.count("helper.log"), c.withFiles ? 1u : 0u);
    if (c.withFiles) {
      EXPECT_EQ(files["helper.log"], "pomoćni proces\n");
    }
    EXPECT_FALSE(files.count("drugo.txt"));
    // Nothing about the upload on the signalling connection.
    for (auto& m : l->sent()) EXPECT_TRUE(m.Type == "register" || m.Type == "auth") << m.Type;
    hangUp(*l);
    agent->stop("kraj");
    agent->shutdown();
    agent.reset();
  }
}

// A failed upload is only logged; a stop does not wait for an upload that
// hangs.
TEST_F(ServerRequests, AFailedUploadIsLoggedAndAStopCutsAHangingOneShort) {
  HttpServer refusing([](const SeenRequest&) {
    Reply r;
    r.status = 404;
    return r;
  });
  opt.Server = "ws://127.0.0.1:" + std::to_string(refusing.port());
  LogCapture log;
  start();
  auto l = connect();
  registerOn(*l);
  proto::Msg logs;
  logs.Type = "logs";
  logs.Token = "x";
  l->push(logs);
  for (int i = 0; i < 2500 && !log.has("Slanje zapisa: "); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(log.has("Slanje zapisa: HTTP 404")) << log.text();
  hangUp(*l);
  agent->stop("kraj");
  agent->shutdown();
  agent.reset();

  HttpServer hanging([](const SeenRequest&) {
    Reply r;
    r.hold = true;
    return r;
  });
  opt.Server = "ws://127.0.0.1:" + std::to_string(hanging.port());
  start();
  l = connect();
  registerOn(*l);
  l->push(logs);
  ASSERT_TRUE(hanging.waitRequests(1));
  agent->stop("kraj");  // returns without the answer
  reader.join();
  EXPECT_TRUE(log.has("Slanje zapisa: POST http://127.0.0.1:" + std::to_string(hanging.port()) +
                      "/agent/logs: zahtjev je otkazan"))
      << log.text();
  hanging.release();
}

// ---- restarts ------------------------------------------------------------

// Each "reboot" is answered with its token and ok or the reason, as the
// process and the system allow.
TEST_F(ServerRequests, RestartsAreScheduledAndCancelledWithTheirAnswers) {
  struct Step {
    int64_t delay;
    bool cancel;
    const char* reply;
  };
  struct Case {
    bool service, quick, demo;
    std::vector<Step> steps;
    std::vector<std::string> calls;  // of the rebooter: op and seconds
  } cases[] = {
      {true,
       false,
       false,
       {{120, false, R"("ok":true)"},
        {60, false, R"("error":"restart ili gašenje je već zakazano")"},
        {0, true, R"("ok":true)"},
        {0, true, R"("error":"nema zakazanog restarta")"},
        {601, false, R"("error":"neispravna odgoda 601 s")"},
        {-1, false, R"("error":"neispravna odgoda -1 s")"},
        {0, false, R"("ok":true)"}},
       {"rebootSystem 120", "rebootSystem 60", "cancelReboot 0", "cancelReboot 0",
        "rebootSystem 0"}},
      {false,
       false,
       false,
       {{60, false, R"("error":"restart radi samo stalni (instalirani) agent")"}},
       {}},
      {true,
       true,
       false,
       {{60, false, R"("error":"restart radi samo stalni (instalirani) agent")"}},
       {}},
      {false, false, true, {{30, false, R"("ok":true)"}, {0, true, R"("ok":true)"}}, {}},
  };
  for (const Case& c : cases) {
    opt.Service = c.service;
    opt.Quick = c.quick;
    opt.Demo = c.demo;
    rebooter = std::make_shared<reboot::FakeRebooter>();
    start();
    auto l = connect();
    registerOn(*l);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      proto::Msg m;
      m.Type = "reboot";
      m.Technician = "Ana";
      m.Delay = c.steps[i].delay;
      m.Cancel = c.steps[i].cancel;
      m.Token = "r" + std::to_string(i);
      l->push(m);
      // One at a time: each runs on a task of its own.
      auto replies = sentOf(*l, "reboot", i + 1);
      ASSERT_EQ(replies.size(), i + 1);
      std::string want =
          R"({"type":"reboot","token":"r)" + std::to_string(i) + R"(",)" + c.steps[i].reply + "}\n";
      std::string got;
      for (auto& f : l->frames())
        if (f.find(R"("type":"reboot")") != std::string::npos) got = f;
      EXPECT_EQ(got, want) << c.service << c.quick << c.demo;
    }
    std::vector<std::string> calls;
    for (auto& call : rebooter->calls())
      calls.push_back(call.op + " " + std::to_string(call.seconds));
    EXPECT_EQ(calls, c.calls);
    if (!c.calls.empty()) {
      EXPECT_EQ(rebooter->calls()[0].notice,
                "Računalo će se ponovno pokrenuti za 2 min. Pokrenuo ga je Ana (udaljena "
                "podrška). Spremite otvorene dokumente.");
    }
    hangUp(*l);
    agent->stop("kraj");
    agent->shutdown();
    agent.reset();
  }
}

// ---- installation --------------------------------------------------------

// "install" reaches only a one-time helper; anything else logs it and does
// nothing, and the connection stays.
TEST_F(ServerRequests, InstallOutsideOneTimeSupportIsLoggedAndIgnored) {
  struct Case {
    bool service, quick;
    const char* server;
    const char* key;
    const char* line;
  } cases[] = {
      {true, false, "wss://signal.zevrin.hr", "firma",
       "Zahtjev za instalaciju zanemaren: nije jednokratna pomoć"},
      {false, false, "wss://signal.zevrin.hr", "firma",
       "Zahtjev za instalaciju zanemaren: nije jednokratna pomoć"},
      {true, true, "wss://signal.zevrin.hr", "",
       "Zahtjev za instalaciju bez adrese ili ključa – zanemaren"},
      {true, true, "ftp://signal.zevrin.hr", "firma",
       "Zahtjev za instalaciju bez adrese ili ključa – zanemaren"},
  };
  for (const Case& c : cases) {
    opt.Service = c.service;
    opt.Quick = c.quick;
    LogCapture log;
    start();
    auto l = connect();
    registerOn(*l);
    proto::Msg m;
    m.Type = "install";
    m.Server = c.server;
    m.EnrollKey = c.key;
    m.Technician = "Ana";
    l->push(m);
    for (int i = 0; i < 2500 && !log.has(c.line); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_TRUE(agent->connection().connected());
    hangUp(*l);
    EXPECT_EQ(l->sent().size(), 1u);  // only "register"
    agent->stop("kraj");
    agent->shutdown();
    agent.reset();
  }
}

// A one-time helper installs the permanent agent with its own identity,
// once at a time: the connection closes and stays down while it runs, and
// the status says "installing", then "installed". A failure lets the
// one-time support go on.
TEST_F(ServerRequests, OneTimeHelperInstallsThePermanentAgentOnceAtATime) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "success" : "failure");
    opt.Service = true;
    opt.Quick = true;
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool entered = false, open = false;
    std::vector<std::string> calls;
    permanentInstall = [&](const std::string& id, const std::string& secret,
                           const std::string& server, const std::string& key) -> Error {
      std::unique_lock<std::mutex> lk(gateMu);
      calls.push_back(id + " " + secret + " " + server + " " + key);
      entered = true;
      gateCv.notify_all();
      gateCv.wait_for(lk, 10s, [&] { return open; });
      return succeeds ? Error() : Error::make("servis: pokvaren");
    };
    LogCapture log;
    start();
    auto l = connect();
    registerOn(*l);
    proto::Msg m;
    m.Type = "install";
    m.Server = "https://signal.zevrin.hr";
    m.EnrollKey = "firma";
    m.Technician = "Ana";
    std::thread first([&] { agent->installPermanent(m); });
    {
      std::unique_lock<std::mutex> lk(gateMu);
      ASSERT_TRUE(gateCv.wait_for(lk, 10s, [&] { return entered; }));
    }
    // While it runs: reported, disconnected and held, and a second request
    // is dropped.
    EXPECT_TRUE(agentStatusOf(*agent).Installing);
    EXPECT_FALSE(agentStatusOf(*agent).Installed);
    EXPECT_TRUE(agent->connection().paused());
    reader.join();  // the installation closed the connection
    agent->installPermanent(m);
    {
      std::lock_guard<std::mutex> lk(gateMu);
      open = true;
    }
    gateCv.notify_all();
    first.join();
    EXPECT_EQ(calls, std::vector<std::string>{"123456789 s3cret wss://signal.zevrin.hr firma"});
    EXPECT_TRUE(log.has("Ana pokreće instalaciju stalnog agenta (server wss://signal.zevrin.hr)"))
        << log.text();
    const local::agentStatus st = agentStatusOf(*agent);
    if (succeeds) {
      EXPECT_TRUE(
          log.has("Stalni agent je instaliran (ID 123 456 789) – jednokratna pomoć se "
                  "zatvara"))
          << log.text();
      EXPECT_TRUE(st.Installed);
      EXPECT_FALSE(st.Installing);
      EXPECT_TRUE(agent->connection().paused());
    } else {
      EXPECT_TRUE(log.has("Instalacija stalnog agenta nije uspjela: servis: pokvaren"))
          << log.text();
      EXPECT_FALSE(st.Installed);
      EXPECT_FALSE(st.Installing);
      EXPECT_FALSE(agent->connection().paused());
    }
    agent->stop("kraj");
    agent->shutdown();
    agent.reset();
  }
}

}  // namespace
