/*
 * Drives an Agent through registration, password checks, session listing, reconnection and server
 * moves with no network and, apart from short pauses and one test, a hand-moved clock. The fixture
 * queues fake links and dial errors; the agent's dial callback takes them in order, and a dial
 * that finds the queue empty stops the loop, so loop() returns when its script runs out. Tests
 * push server messages onto a link, then look at the frames sent back, the log, the title, the
 * saved file and the recorded sleeps. Options and a planted config file have to be in place before
 * make(), which loads the configuration. Callbacks can run on the agent's threads, so the queues
 * and the captured output have their own mutexes.
 */
#include "agent/agent.h"
#include "agent/status_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/fake_server.h"
#include "agent/identity.h"
#include "agent/server_address.h"
#include "core/files.h"
#include "platform/demo.h"
#include "proto/messages.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace zevrin;
using namespace std::chrono_literals;
using zevrin::testing::FakeLink;
using zevrin::testing::LogCapture;

namespace {

// The callbacks that make() installs point back at this object, so an agent must not outlive it.
// Tests hold theirs in a local, and Auth holds its own in a derived member, which is destroyed
// before the members of this base.
struct Fixture : ::testing::Test {
  testsupport::TempDir tmp{"agent"};
  std::string dir = tmp.path();
  options opt;
  // One clock for all the agents of a test: time that was advanced and sleeps that were recorded
  // for one agent are still there for the next.
  FakeClock clock;
  // Guards links and dialed, since the dial callback may run on a loop's thread while the test is
  // still queueing.
  std::mutex mu;
  std::deque<Result<std::shared_ptr<ServerLink>>> links;  // what the next dials return
  std::vector<std::string> dialed;
  std::mutex outMu;  // printed and titleText are written by the agent's threads
  std::string printed, titleText;
  // Returns a copy made under outMu, so a test can poll the title while an agent thread is
  // replacing it.
  std::string title() {
    std::lock_guard<std::mutex> lk(outMu);
    return titleText;
  }
  // Weak, so that the fixture does not prolong the life of an agent that calls back into it. After
  // several make() calls it refers to the latest agent, and an empty queue then stops that one.
  std::weak_ptr<Agent> current;  // stopped when the scripted dials run out

  // The config file's folder is not created here, so the agent's first save has to create it;
  // tests that plant a file make the folder themselves.
  void SetUp() override {
    opt.Server = "ws://127.0.0.1:8080";
    opt.Password = "abcdefgh";
    opt.ConfigPath = dir + "/ZevrinAgent/agent.json";
  }

  // The queue and the caller share one link, so messages can be pushed before the dial or while
  // the connection is up. The order of nextLink() and nextFailure() calls is the order in which
  // dials get their results.
  std::shared_ptr<FakeLink> nextLink() {
    auto l = std::make_shared<FakeLink>();
    std::lock_guard<std::mutex> lk(mu);
    links.push_back(std::shared_ptr<ServerLink>(l));
    return l;
  }
  void nextFailure(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu);
    links.push_back(Error::make(text));
  }

  // Builds an agent that has loaded its configuration but has not dialed; the test then calls
  // run() for one connection or loop() for reconnecting. The tweak runs after the defaults are
  // filled in and can therefore replace them, for example with a null clock to get the real one.
  std::shared_ptr<Agent> make(std::function<void(Agent::Deps&)> tweak = {}) {
    Agent::Deps d;
    d.clock = &clock;
    d.dial = [this](const std::string& url) -> Result<std::shared_ptr<ServerLink>> {
      std::lock_guard<std::mutex> lk(mu);
      // Recorded before the queue is checked, so the dial that ends the script counts too: after
      // 13 queued failures a loop has made a 14th dial.
      dialed.push_back(url);
      if (links.empty()) {
        // The error alone would only make loop() wait and dial again. Stopping it here is what
        // lets a test call loop() on its own thread and get it back.
        if (auto a = current.lock()) a->connection().stopLoop();
        return Error::make("connection refused");
      }
      auto r = links.front();
      links.pop_front();
      return r;
    };
    d.hostname = [] { return std::string("racunalo"); };
    d.print = [this](const std::string& s) {
      std::lock_guard<std::mutex> lk(outMu);
      printed += s;
    };
    d.setTitle = [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(outMu);
      titleText = t;
    };
    d.operatorDomains = "zevrin.hr podrska.example";
    if (tweak) tweak(d);
    auto a = std::make_shared<Agent>(opt, std::move(d));
    a->loadConfig();
    current = a;
    return a;
  }

  // An empty secret means that the server issued no new one: the agent keeps the secret it has, as
  // the saved file in the first test shows.
  static proto::Msg registered(const std::string& id, const std::string& secret) {
    proto::Msg m;
    m.Type = "registered";
    m.ID = id;
    m.Secret = secret;
    return m;
  }
};

// Message and hang-up are queued before run() is called, so each run() reads one link to its end
// on this thread and the results can be checked without waiting.
TEST_F(Fixture, RegistersShowsBannerOnceAndKeepsIdentity) {
  auto a = make();
  auto l1 = nextLink();
  l1->push(registered("123456789", "s3cret"));
  l1->hangUp();
  auto l2 = nextLink();
  l2->push(registered("123456789", ""));
  l2->hangUp();
  EXPECT_FALSE(a->connection().run().ok());
  EXPECT_FALSE(a->connection().run().ok());

  auto reg = l1->sent().at(0);
  EXPECT_EQ(l1->frames().at(0),
            R"({"type":"register","name":"racunalo","os":"linux/amd64","version":"0.6.6"})"
            "\n");
  // The second register presents the ID and secret received on the first link, although both runs
  // belong to the same agent and nothing was reloaded.
  EXPECT_EQ(l2->sent().at(0).ID, "123456789");
  EXPECT_EQ(l2->sent().at(0).Secret, "s3cret");
  EXPECT_EQ(dialed.at(0), "ws://127.0.0.1:8080/ws/agent");

  // The whole captured text is compared, not searched: a banner printed again at the second
  // registration would make it longer and fail here.
  EXPECT_EQ(printed,
            "\n  ==============================================\n"
            "    ID:      123 456 789\n"
            "    Lozinka: abcdefgh\n"
            "  ==============================================\n"
            "    Zatvorite ovaj prozor da onemogućite udaljeni pristup.\n\n");
  EXPECT_EQ(*readFile(opt.ConfigPath),
            "{\n  \"server\": \"ws://127.0.0.1:8080\",\n  \"id\": \"123456789\",\n"
            "  \"secret\": \"s3cret\"\n}");
  // Disconnected: the title says so.
  a->updateTitle();
  EXPECT_EQ(title(), "Zevrin agent – ID 123 456 789 – nije spojen na server");

  // A restart with another server forgets the identity; the file stays until the next save.
  opt.Server = "ws://other:8080";
  auto b = make();
  EXPECT_EQ(b->identity().config().ID, "");
  EXPECT_EQ(b->identity().config().Server, "ws://other:8080");
}

TEST_F(Fixture, InvalidIdentityFileIsLoggedAndReplaced) {
  std::filesystem::create_directories(dir + "/ZevrinAgent");
  std::ofstream(opt.ConfigPath) << "{not json";
  // Has to exist before make(), because loadConfig() runs in there and logs the complaint at once.
  LogCapture log;
  auto a = make();
  // The sentence is checked in two halves, which leaves the JSON parser's own wording between the
  // brackets open.
  EXPECT_TRUE(log.has("Konfiguracija " + opt.ConfigPath + " nije ispravna ("));
  EXPECT_TRUE(log.has("), registriram se ispočetka"));
  EXPECT_EQ(a->identity().config().Server, opt.Server);
}

TEST_F(Fixture, ManagedBannerAndSessionsInTitle) {
  auto a = make();
  auto l = nextLink();
  auto m = registered("1234567", "x");
  m.Managed = true;
  l->push(m);
  // The link stays up through most of this test, so run() needs a thread of its own; hangUp() near
  // the end lets it return for the join.
  std::thread t([&] { a->connection().run().ignore(); });
  ASSERT_TRUE(l->waitSent(1));
  // waitSent(1) only tells that the register went out. The answer may still be unread, and a title
  // that is no longer empty shows that it was handled.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !title().empty(); }, "the title"));
  EXPECT_NE(printed.find("    ID:      123 456 7\n"), std::string::npos);
  EXPECT_NE(printed.find("    Upravljani uređaj: tehničari se mogu spojiti iz ERP-a.\n"),
            std::string::npos);
  // Records the reason and the notify flag in one string, "+bye" standing for notify. The mutex is
  // needed because the server's bye closes the session on the reader thread while the test polls.
  struct S : SessionHandle {
    std::string name;
    std::mutex mu;
    std::vector<std::string> closeReasons;
    explicit S(std::string n) : name(std::move(n)) {}
    void close(const std::string& r, bool notify) override {
      std::lock_guard<std::mutex> lk(mu);
      closeReasons.push_back(r + (notify ? "+bye" : ""));
    }
    std::vector<std::string> closes() {
      std::lock_guard<std::mutex> lk(mu);
      return closeReasons;
    }
    const std::string& technician() const override { return name; }
  };
  // An empty technician name marks a session opened by ID and password; the title shows it as
  // ID+lozinka instead of a name.
  auto s = std::make_shared<S>("");
  EXPECT_EQ(a->sessionBook().add("sid1", s), SessionBook::Listing::Listed);
  a->updateTitle();
  EXPECT_EQ(title(), "Zevrin agent – ID 123 456 7 – SPOJEN: ID+lozinka");
  // The technician left: the session closes without a "bye" back.
  l->push(proto::bye("sid1", ""));
  // The bye is handled on the reader thread, so the test polls: 500 turns of 2 ms give it about a
  // second before the comparison below fails.
  for (int i = 0; i < 500 && s->closes().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(s->closes(), std::vector<std::string>{"tehničar je prekinuo sesiju"});
  l->hangUp();
  t.join();
}

// What the status socket tells of the agent: its identity, the server, and
// the live sessions oldest first, a session by ID and password named so;
// ending them through the socket closes each with the user's reason.
TEST_F(Fixture, StatusSocketSeesTheSessionsOldestFirstAndEndsThem) {
  auto a = make();
  struct S : SessionHandle {
    std::string name;
    std::vector<std::string> closes;
    explicit S(std::string n) : name(std::move(n)) {}
    void close(const std::string& r, bool notify) override {
      closes.push_back(r + (notify ? "+bye" : ""));
    }
    const std::string& technician() const override { return name; }
  };
  auto first = std::make_shared<S>("");
  auto second = std::make_shared<S>("ana");
  // Listed under sids that sort the other way round.
  ASSERT_EQ(a->sessionBook().add("z-first", first), SessionBook::Listing::Listed);
  // The start times are compared below with a strict less-than, so the two listings need a real
  // pause between them.
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(a->sessionBook().add("a-second", second), SessionBook::Listing::Listed);
  local::agentStatus st = agentStatusOf(*a);
  EXPECT_EQ(st.Version, "0.6.6");
  EXPECT_FALSE(st.Online);
  ASSERT_TRUE(st.Sessions);
  ASSERT_EQ(st.Sessions->size(), 2u);
  EXPECT_EQ((*st.Sessions)[0].Technician, "ID + lozinka");
  EXPECT_EQ((*st.Sessions)[1].Technician, "ana");
  EXPECT_LT((*st.Sessions)[0].Since, (*st.Sessions)[1].Since);

  auto handler = agentStatusHandler(a);
  EXPECT_EQ(handler->endSessions("korisnik računala je prekinuo sesiju"), 2);
  // Read directly after endSessions() returned, which means that the closes have to be done by
  // then and not merely begun. The "+bye" shows that the other side is to be told, unlike when the
  // technician leaves.
  EXPECT_EQ(second->closes, std::vector<std::string>{"korisnik računala je prekinuo sesiju+bye"});
  // These sessions only record a close and do not leave the book by themselves, so they are taken
  // out by hand, each with its sid and its own pointer.
  a->sessionBook().remove("z-first", first.get());
  a->sessionBook().remove("a-second", second.get());
  EXPECT_TRUE(agentStatusOf(*a).Sessions->empty()) << "an empty list, not none";
  handler.reset();
}

// Text from the server reaches the log, the console banner, the window
// title, the tray and the desktop notices with its control characters escaped: no
// forged log line, no escape sequence for the terminal.
TEST_F(Fixture, OutsideTextIsShownWithItsControlCharactersEscaped) {
  struct Shown : Notifier {
    std::mutex mu;
    std::vector<std::string> texts;
    Error notify(const std::string&, const std::string& text) override {
      std::lock_guard<std::mutex> lk(mu);
      texts.push_back(text);
      return {};
    }
  };
  auto shown = std::make_shared<Shown>();
  LogCapture log;
  auto a = make([&](Agent::Deps& d) { d.notifier = shown; });
  auto l = nextLink();
  // ESC ]0; up to BEL is the terminal sequence that sets a window title, so printed raw it would
  // act on the console instead of being shown.
  l->push(registered("12\x1b]0;x\x07", "s"));
  proto::Msg err;
  err.Type = "error";
  err.Error = "kvar\n12:00:00 Spojen na server";
  l->push(err);
  l->hangUp();
  EXPECT_EQ(a->connection().run().text(), "EOF");
  // Grouping counts the raw characters and escaping comes after it: 1, 2 and ESC are the first
  // group of three, ]0; the second, x and BEL the last. Escaping first would put the spaces inside
  // the escapes.
  EXPECT_NE(printed.find("    ID:      12\\x1b ]0; x\\a\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);
  EXPECT_TRUE(log.has("Server javlja grešku: kvar\\n12:00:00 Spojen na server\n"));
  // A raw newline followed by a time of day would read as a separate log entry, so that pair of
  // newline and time must not occur.
  EXPECT_EQ(log.text().find("\n12:00:00"), std::string::npos);

  struct S : SessionHandle {
    // The two bytes are U+009B in UTF-8, a control character that terminals may take for ESC [.
    // The literal is split because a 2 directly after \x9b would be read as another digit of the
    // hex escape.
    std::string name =
        "Ana\xc2\x9b"
        "2J";
    void close(const std::string&, bool) override {}
    const std::string& technician() const override { return name; }
  };
  ASSERT_EQ(a->sessionBook().add("s1", std::make_shared<S>()), SessionBook::Listing::Listed);
  a->updateTitle();
  EXPECT_EQ(title(),
            "Zevrin agent – ID 12\\x1b ]0; x\\a – nije spojen na server – SPOJEN: Ana\\u009b2J");
  EXPECT_EQ(agentStatusOf(*a).Sessions->at(0).Technician, "Ana\\u009b2J");  // for the tray
  a->notices().notifyUser("Udaljena podrška: Ana\x1b[31m se spojio");
  // Notices are delivered without the caller waiting, so the texts are complete only after
  // flush().
  a->notices().flush();
  std::lock_guard<std::mutex> lk(shown->mu);
  EXPECT_EQ(shown->texts, std::vector<std::string>{"Udaljena podrška: Ana\\x1b[31m se spojio"});
}

// A notification service that answers only when let: notices go out in
// order without holding up the caller, and one that fails is logged.
TEST_F(Fixture, NoticesReachTheDesktopInOrderWithoutWaiting) {
  // One condition variable serves both directions: the test opens the gate through it, and each
  // notify() reports through it that another text was shown. The waits have limits, so a fault
  // fails the test instead of hanging it.
  struct Slow : Notifier {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> shown;
    Error notify(const std::string& title, const std::string& text) override {
      std::unique_lock<std::mutex> lk(mu);
      if (!cv.wait_for(lk, 10s, [&] { return open; })) ADD_FAILURE() << "the notices stayed shut";
      shown.push_back(title + " | " + text);
      cv.notify_all();
      // The third notice fails only after it was recorded, so the order check still sees three
      // texts and the log check sees the error.
      return text == "treća" ? Error::make("nema usluge obavijesti") : Error();
    }
  };
  auto slow = std::make_shared<Slow>();
  auto a = make([&](Agent::Deps& d) { d.notifier = slow; });
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  for (const char* text : {"prva", "druga", "treća"}) a->notices().notifyUser(text);
  // The gate is still shut here and would hold a notify() for up to 10 s, so three calls that
  // return within a second cannot have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  {
    std::unique_lock<std::mutex> lk(slow->mu);
    slow->open = true;
    slow->cv.notify_all();
    // The wait releases the mutex, without which the blocked notify() could not go on.
    ASSERT_TRUE(slow->cv.wait_for(lk, 5s, [&] { return slow->shown.size() == 3; }));
    EXPECT_EQ(slow->shown, (std::vector<std::string>{"Zevrin agent – udaljena podrška | prva",
                                                     "Zevrin agent – udaljena podrška | druga",
                                                     "Zevrin agent – udaljena podrška | treća"}));
  }
  // The third text is counted before its notify() returns the error, so the log line may not be
  // there yet; flush() waits for it.
  a->notices().flush();
  EXPECT_TRUE(log.has("Obavijest korisniku: nema usluge obavijesti"));
}

// Only open sessions are listed, a live session is never replaced under
// its sid, and a session that ends takes out only itself, not the one
// listed under its sid.
TEST_F(Fixture, SessionListHoldsOpenSessionsAndEachRemovesOnlyItself) {
  // Whether the session has ended is fixed at construction, which lets the test offer the book one
  // that closed before it was ever listed.
  struct S : SessionHandle {
    bool ended;
    std::string name;
    explicit S(bool e) : ended(e) {}
    void close(const std::string&, bool) override {}
    bool closed() const override { return ended; }
    const std::string& technician() const override { return name; }
  };
  auto a = make();
  auto ended = std::make_shared<S>(true);
  SessionBook& book = a->sessionBook();
  EXPECT_EQ(book.add("s1", ended), SessionBook::Listing::Closed);
  EXPECT_EQ(book.count(), 0u);
  auto older = std::make_shared<S>(false), newer = std::make_shared<S>(false);
  EXPECT_EQ(book.add("s2", older), SessionBook::Listing::Listed);
  EXPECT_EQ(book.add("s2", newer), SessionBook::Listing::Duplicate);
  // The sid matches but the pointer is that of the refused duplicate, so nothing is taken out and
  // the older session stays. The pointer decides, not the sid alone.
  EXPECT_FALSE(a->removeSession("s2", newer.get()));
  EXPECT_EQ(book.count(), 1u);
  EXPECT_TRUE(a->removeSession("s2", older.get()));
  EXPECT_EQ(book.count(), 0u);
}

TEST_F(Fixture, BackOffDoublesToThirtySecondsAndResetsAfterALongConnection) {
  LogCapture log;
  auto a = make();
  for (int i = 0; i < 7; ++i) nextFailure("connection refused");
  auto longLived = nextLink();  // stays up for 31 s
  nextFailure("connection refused");
  // Waits for the register so that the 31 s pass while the connection is up; advancing the clock
  // earlier would not make it a long one.
  std::thread up([&] {
    longLived->waitSent(1);
    clock.advance(31s);
    longLived->hangUp("EOF");
  });
  EXPECT_OK(a->loop());
  up.join();
  // Seven failures double the wait from 1 s to 16 s, and the next step, 32, is cut to 30. The link
  // that lasted 31 s starts again at 1 s, and the failure after it gives 2 s. The tenth dial finds
  // the queue empty and ends the loop without another sleep.
  std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s};
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_TRUE(log.has("Veza sa serverom: connection refused – ponovno za 1s\n"[0]
                          ? "Veza sa serverom: connection refused – ponovno za 1s"
                          : ""));
  EXPECT_TRUE(log.has("Veza sa serverom: connection refused – ponovno za 30s"));
  EXPECT_TRUE(log.has("Veza sa serverom: EOF – ponovno za 1s"));
}

TEST_F(Fixture, FallsBackToThePreviousServerAfterSixShortAttempts) {
  // The same address as in the planted file: with a different one the agent would forget the
  // stored identity.
  opt.Server = "wss://b.zevrin.hr";
  std::filesystem::create_directories(dir + "/ZevrinAgent");
  std::ofstream(opt.ConfigPath)
      << R"({"server":"wss://b.zevrin.hr","id":"1","secret":"s","prevServer":"wss://a.zevrin.hr"})";
  LogCapture log;
  auto a = make();
  for (int i = 0; i < 13; ++i) nextFailure("connection refused");
  EXPECT_OK(a->loop());
  ASSERT_GE(dialed.size(), 13u);
  // The addresses change places after six short attempts each: dials 0 to 5 go to the configured
  // server, 6 to 11 to the previous one, and dial 12 is back at the first.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dialed[i], "wss://b.zevrin.hr/ws/agent") << i;
  for (int i = 6; i < 12; ++i) EXPECT_EQ(dialed[i], "wss://a.zevrin.hr/ws/agent") << i;
  EXPECT_EQ(dialed[12], "wss://b.zevrin.hr/ws/agent");
  EXPECT_TRUE(log.has("Server wss://b.zevrin.hr nije dostupan – pokušavam wss://a.zevrin.hr"));
  EXPECT_TRUE(log.has("Server wss://a.zevrin.hr nije dostupan – pokušavam wss://b.zevrin.hr"));
  // The fall-back is not saved.
  EXPECT_EQ(a->identity().config().Server, "wss://b.zevrin.hr");
}

TEST_F(Fixture, EnrolmentRefusalEndsAPortableAgentAndDelaysAHelper) {
  for (bool service : {false, true}) {
    // A new capture for each round, so a line logged for the portable agent cannot satisfy the
    // checks for the helper.
    LogCapture log;
    opt.Service = service;
    auto a = make();
    auto l = nextLink();
    proto::Msg err;
    err.Type = "error";
    err.Error = "enroll: nepoznat ključ tvrtke";
    l->push(err);
    Error end = a->loop();
    EXPECT_TRUE(log.has("Server javlja grešku: enroll: nepoznat ključ tvrtke"));
    if (!service) {
      EXPECT_TRUE(end.is(errFatal())) << end.text();
      EXPECT_TRUE(log.has("Prekidam: fatal: enroll: nepoznat ključ tvrtke"));
    } else {
      EXPECT_TRUE(log.has("fatal: enroll: nepoznat ključ tvrtke – ponovno za 10 min"));
      EXPECT_OK(end);  // retried after the wait, until the dials ran out
      EXPECT_EQ(clock.sleeps().back(), Clock::duration(10min));
    }
  }
}

TEST_F(Fixture, UnreadableFramesEndTheConnection) {
  // An array in place of an object, a type that is not a string, and text that is not JSON: each
  // ends the connection with the same opening words of the error.
  for (const char* bad : {"[1]", R"({"type":5})", "not json"}) {
    auto a = make();
    auto l = nextLink();
    l->push(std::string(bad));
    Error e = a->connection().run();
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.text().find("neispravna poruka servera"), std::string::npos) << bad;
  }
  // Unknown types are ignored.
  auto a = make();
  auto l = nextLink();
  l->push(std::string(R"({"type":"surprise","x":1})"));
  l->hangUp();
  EXPECT_EQ(a->connection().run().text(), "EOF");
  // Only the register went out: an unknown type is neither answered nor an error.
  EXPECT_EQ(l->sent().size(), 1u);
}

// A byte that is not UTF-8 inside a text of a message is read as U+FFFD:
// the message is handled and the connection stays.
TEST_F(Fixture, InvalidUtf8InATextKeepsTheConnection) {
  LogCapture log;
  auto a = make();
  auto l = nextLink();
  l->push(std::string("{\"type\":\"error\",\"error\":\"kvar \xff\"}"));
  // Follows the message with the bad byte, so an answer to it, frame 1 after the register, proves
  // that the agent went on reading.
  l->push(proto::connect("s1", "abcdefgh"));
  l->hangUp();
  EXPECT_EQ(a->connection().run().text(), "EOF");
  EXPECT_TRUE(log.has("Server javlja grešku: kvar \uFFFD"));
  ASSERT_EQ(l->sent().size(), 2u);
  EXPECT_TRUE(l->sent().at(1).OK);
}

TEST_F(Fixture, SendWithoutConnectionFails) {
  auto a = make();
  proto::Msg m;
  m.Type = "auth";
  EXPECT_EQ(a->connection().send(m).text(), "nema veze sa serverom");
}

// Connect requests against a live fake connection.
struct Auth : Fixture {
  std::shared_ptr<Agent> a;
  std::shared_ptr<FakeLink> link;
  std::thread reader;
  // Counts the frames the agent should have sent so far. As connect() builds the sid from it
  // before raising it, the answer to sidN is frame N.
  size_t expected = 1;  // the "register"

  // Called by the tests and not from SetUp(), so that they can change opt first.
  void start() {
    a = make();
    link = nextLink();
    reader = std::thread([this] { a->connection().run().ignore(); });
    ASSERT_TRUE(link->waitSent(1));
  }
  // The hang-up has to precede the join, as run() returns only when its link ends. The checks
  // cover a test that stopped before start() or halfway through it; a thread left unjoined would
  // end the whole process.
  void TearDown() override {
    if (link) link->hangUp();
    if (reader.joinable()) reader.join();
    Fixture::TearDown();
  }
  // Sends one request and returns its answer. It relies on exactly one frame per request: another
  // frame from the agent would shift the count and be taken for the answer. With authorized set
  // the server vouches for the technician and the password is not needed.
  proto::Msg connect(const std::string& password, bool authorized = false) {
    proto::Msg m = proto::connect("sid" + std::to_string(expected), password);
    m.Authorized = authorized;
    m.Technician = "Ana";
    link->push(m);
    EXPECT_TRUE(link->waitSent(++expected));
    return link->sent().back();
  }
};

TEST_F(Auth, WrongPasswordsLockOutForAMinute) {
  LogCapture log;
  start();
  EXPECT_TRUE(connect("abcdefgh").OK);
  EXPECT_EQ(a->authoriser().pendingCount(), 1u);
  // One character short, one too many, empty and in the wrong case: four failures. The fifth below
  // is still answered as a wrong password, and only the request after it meets the lock, which
  // refuses the right password too.
  for (const char* bad : {"abcdefg", "abcdefghi", "", "ABCDEFGH"})
    EXPECT_EQ(connect(bad).Error, "pogrešna lozinka") << bad;
  auto fifth = connect("x");
  EXPECT_EQ(fifth.Error, "pogrešna lozinka");
  EXPECT_FALSE(fifth.OK);
  EXPECT_TRUE(log.has("5 pogrešnih lozinki: spajanje zaključano na 60 s"));
  EXPECT_TRUE(log.has("Odbijeno spajanje (password): pogrešna lozinka"));
  EXPECT_EQ(connect("abcdefgh").Error, "previše pogrešnih lozinki, pokušajte za minutu");
  clock.advance(61s);
  EXPECT_TRUE(connect("abcdefgh").OK);
  // Frame 0 is the register and frame 1 the approval, so frame 2 answers the first wrong password.
  // A refusal leaves "ok" out of the JSON instead of sending false.
  EXPECT_EQ(link->frames().at(2), R"({"type":"auth","sid":"sid2","error":"pogrešna lozinka"})"
                                  "\n");
}

TEST_F(Auth, TokenMethodFollowsAllowUnattended) {
  opt.AllowUnattended = false;
  start();
  auto r = connect("", true);
  EXPECT_EQ(r.Error, "korisnik računala nije dopustio spajanje bez potvrde");
  // The refusal does not count as a wrong password.
  for (int i = 0; i < 4; ++i) connect("bad");
  // This is the fifth wrong password. Had the refusal above counted as one, the lock would already
  // be on and this answer would name it.
  EXPECT_EQ(connect("bad").Error, "pogrešna lozinka");
  EXPECT_EQ(connect("abcdefgh").Error, "previše pogrešnih lozinki, pokušajte za minutu");
}

TEST_F(Auth, OneTimePasswordOfTheWindow) {
  // Without a fixed password a helper accepts none until the window has been opened.
  opt.Password = "";
  opt.Service = true;
  LogCapture log;
  start();
  EXPECT_EQ(connect("x").Error,
            "lozinka nije otvorena: korisnik računala treba dvaput kliknuti ikonu Zevrin u traci");
  auto [pw, ok] = a->authoriser().openTempPassword(false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(log.has("Korisnik je otvorio prozor s ID-om i jednokratnom lozinkom"));
  EXPECT_TRUE(connect(pw).OK);
  clock.advance(10s);
  EXPECT_EQ(a->authoriser().openTempPassword(false).first, pw);  // kept alive, same password
  clock.advance(15s);
  EXPECT_TRUE(connect(pw).OK);
  // Now 41 s after the opening and 31 s after the window last reported at 10 s, so the password
  // has expired. The successful connection at 25 s did not extend it; only openTempPassword()
  // does.
  clock.advance(16s);
  EXPECT_EQ(connect(pw).Error,
            "lozinka nije otvorena: korisnik računala treba dvaput kliknuti ikonu Zevrin u traci");
  EXPECT_TRUE(log.has("Jednokratna lozinka je istekla (prozor se ne javlja)"));
  // True asks for a new password, while false above returned the current one for as long as it was
  // valid.
  auto renewed = a->authoriser().openTempPassword(true).first;
  EXPECT_TRUE(log.has("Korisnik je zatražio novu jednokratnu lozinku"));
  a->authoriser().closeTempPassword();
  EXPECT_TRUE(log.has("Prozor s lozinkom je zatvoren: jednokratna lozinka više ne vrijedi"));
  EXPECT_FALSE(connect(renewed).OK);
}

TEST_F(Auth, ServerPolicySwitchesPasswordsOff) {
  LogCapture log;
  start();
  a->authoriser().setPolicy(true);
  EXPECT_TRUE(log.has("Panel: spajanje s ID-om i lozinkom je isključeno"));
  EXPECT_EQ(connect("abcdefgh").Error,
            "spajanje s ID-om i lozinkom isključeno je na ovom računalu");
  EXPECT_FALSE(a->authoriser().openTempPassword(false).second);
  // The policy covers passwords only: a request that the server has authorized still gets through.
  EXPECT_TRUE(connect("", true).OK);
  a->authoriser().setPolicy(false);
  EXPECT_TRUE(log.has("Panel: spajanje s ID-om i lozinkom je uključeno"));
  EXPECT_TRUE(connect("abcdefgh").OK);
}

TEST_F(Auth, OneTimeInstanceKeepsItsFixedPasswordUnderThePolicy) {
  opt.Quick = true;
  start();
  a->authoriser().setPolicy(true);
  EXPECT_TRUE(connect("abcdefgh").OK);
}

TEST_F(Auth, PendingRequestsExpireAtTheNextApproval) {
  start();
  connect("abcdefgh");
  clock.advance(61s);
  connect("abcdefgh");
  // One entry and not two: the first approval is 61 s old on the fake clock, over the limit of a
  // minute.
  EXPECT_EQ(a->authoriser().pendingCount(), 1u);
  EXPECT_FALSE(a->authoriser().takePending("sid1").has_value());
  auto p = a->authoriser().takePending("sid2");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->technician, "Ana");
  EXPECT_EQ(p->method, "password");
}

// Approved requests wait for their offer in a bounded list: beyond the
// limit the next is refused with a clear reason, until an entry is taken
// or expires. Expired entries go on a timer, approvals or none.
TEST_F(Auth, PendingRequestsAreBoundedAndPrunedOnATimer) {
  LogCapture log;
  // Written out instead of start(), which takes no tweak. The timer runs on real time, every 5 ms,
  // but ages are measured on the fake clock, so nothing expires until the test advances it.
  a = make([](Agent::Deps& d) { d.pruneEvery = 5ms; });
  link = nextLink();
  reader = std::thread([this] { a->connection().run().ignore(); });
  ASSERT_TRUE(link->waitSent(1));
  for (size_t i = 0; i < Authoriser::kMaxPending; ++i) ASSERT_TRUE(connect("abcdefgh").OK) << i;
  auto over = connect("abcdefgh");
  EXPECT_EQ(over.Error, "previše zahtjeva za spajanje na čekanju");
  EXPECT_TRUE(log.has("Odbijeno spajanje (password): previše zahtjeva za spajanje na čekanju"));
  EXPECT_EQ(a->authoriser().pendingCount(), Authoriser::kMaxPending);
  // Taking one entry frees one place, which the next request fills again.
  ASSERT_TRUE(a->authoriser().takePending("sid2").has_value());
  EXPECT_TRUE(connect("abcdefgh").OK);

  clock.advance(61s);
  // No request comes after the clock moved, so only the timer can empty the list; the loop gives
  // it about two seconds.
  for (int i = 0; i < 1000 && a->authoriser().pendingCount() > 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(a->authoriser().pendingCount(), 0u);
}

// The server's "bye"s for sessions that are not known are remembered for a
// minute only, and only so many: the oldest give way to the newest, and the
// timer forgets them all once their minute is over.
TEST_F(Fixture, RememberedByesAreBoundedAndPrunedOnATimer) {
  auto a = make([](Agent::Deps& d) { d.pruneEvery = 5ms; });
  SessionBook& book = a->sessionBook();
  // Fifty more than the book remembers, so b0 to b49 are pushed out and the newest stay.
  const size_t n = SessionBook::kMaxEarlyByes + 50;
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(book.onBye("b" + std::to_string(i), false), nullptr);
  EXPECT_EQ(book.earlyByeCount(), SessionBook::kMaxEarlyByes);
  struct S : SessionHandle {
    std::string name;
    void close(const std::string&, bool) override {}
    const std::string& technician() const override { return name; }
  };
  // The newest bye is still remembered, so a session arriving late under its sid counts as already
  // ended. The one for b0 was displaced, and the same call below lists the session.
  EXPECT_EQ(book.add("b" + std::to_string(n - 1), std::make_shared<S>()),
            SessionBook::Listing::EndedByServer);
  EXPECT_EQ(book.add("b0", std::make_shared<S>()), SessionBook::Listing::Listed);
  clock.advance(61s);
  for (int i = 0; i < 1000 && book.earlyByeCount() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(book.earlyByeCount(), 0u);
}

// Each text that the agent keeps or shows has a limit; a message over one
// is refused as malformed and the connection ends with the field named,
// while a message at every limit is read.
TEST_F(Fixture, FieldsOverTheirLimitEndTheConnection) {
  auto big = [](size_t n) { return std::string(n, 'x'); };
  // A server entry with username and credential exactly at their limit of 512; the cases copy it
  // and push one count or one text over.
  proto::ICEServer ice{{"stun:" + big(500)}, big(512), big(512)};
  struct Case {
    proto::Msg m;
    std::string error;  // empty: read
  } cases[] = {
      {proto::bye(big(129), ""), "polje \"sid\" je predugo (129 bajtova, najviše 128)"},
      {proto::connect("s1", big(257)), "polje \"password\" je predugo (257 bajtova, najviše 256)"},
      {proto::offer("s1", big(65537)), "polje \"sdp\" je predugo (65537 bajtova, najviše 65536)"},
      {[&] {
         auto m = proto::connect("s1", "x");
         m.Technician = big(257);
         return m;
       }(),
       "polje \"technician\" je predugo (257 bajtova, najviše 256)"},
      {[&] {
         auto m = proto::connect("s1", "x");
         m.ICEServers.assign(9, ice);
         return m;
       }(),
       "polje \"iceServers\" ima previše stavki (9, najviše 8)"},
      {[&] {
         auto m = proto::connect("s1", "x");
         m.ICEServers = {ice};
         m.ICEServers[0].URLs.assign(9, "stun:x");
         return m;
       }(),
       "polje \"urls\" ima previše stavki (9, najviše 8)"},
      {[&] {
         auto m = proto::connect("s1", "x");
         m.ICEServers = {ice};
         m.ICEServers[0].Credential = big(513);
         return m;
       }(),
       "polje \"credential\" je predugo (513 bajtova, najviše 512)"},
      {[&] {
         proto::Msg m;
         m.Type = "error";
         m.Error = big(4097);
         return m;
       }(),
       "polje \"error\" je predugo (4097 bajtova, najviše 4096)"},
      {[&] {
         auto m = registered(big(257), "s");
         return m;
       }(),
       "polje \"id\" je predugo (257 bajtova, najviše 256)"},
      {[&] {
         auto m = proto::connect(big(128), big(256));
         m.Technician = big(256);
         m.ICEServers.assign(8, ice);
         // Five characters of scheme and 507 more make URLs of 512, and eight servers with eight
         // URLs each are the most that is read.
         for (auto& s : m.ICEServers) s.URLs.assign(8, "stun:" + big(507));
         return m;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    auto a = make();
    auto l = nextLink();
    l->push(c.m);
    // Lets run() end in either case: EOF means that the message was accepted and read past, while
    // a refused one ends the connection earlier with the field's name.
    l->hangUp();
    Error e = a->connection().run();
    if (c.error.empty())
      EXPECT_EQ(e.text(), "EOF");
    else
      EXPECT_EQ(e.text(), "neispravna poruka servera: " + c.error);
  }
}

TEST_F(Fixture, ServerMovesStayInTheOperatorDomain) {
  // The host must be an operator domain or lie below one at a dot, so neither a longer name with
  // the same ending nor the domain in the middle of another passes. Letter case, port and path do
  // not matter; a scheme other than wss, a user or password part, or an empty host refuses the
  // address.
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"wss://signal.zevrin.hr", true},
      {"wss://zevrin.hr:443/x", true},
      {"wss://SIGNAL.Podrska.Example", true},
      {"ws://signal.zevrin.hr", false},
      {"wss://user@signal.zevrin.hr", false},
      {"wss://:p@signal.zevrin.hr", false},
      {"wss://evilzevrin.hr", false},
      {"wss://zevrin.hr.evil.com", false},
      {"wss://", false},
      {"signal.zevrin.hr", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(moveAllowed(c.address, "zevrin.hr podrska.example"), c.allowed) << c.address;
}

TEST_F(Fixture, HelperFollowsAMoveAndKeepsTheOldAddressAsFallBack) {
  opt.Server = "wss://old.zevrin.hr";
  opt.Service = true;
  LogCapture log;
  auto a = make();
  auto l = nextLink();
  nextLink();  // the test connection to the new address
  auto after = nextLink();
  auto m = registered("111222333", "s");
  // Given with https, a closing slash and a space: the agent brings it to the wss form before it
  // checks, dials and saves it.
  m.Server = "https://new.zevrin.hr/ ";
  l->push(m);
  std::thread t([&] { a->loop().ignore(); });
  // A register on the third link shows that the test connection succeeded and the loop has dialed
  // the new address, so the loop can be stopped without cutting the move short.
  ASSERT_TRUE(after->waitSent(1));
  a->connection().stopLoop();
  t.join();
  EXPECT_EQ(dialed.at(1), "wss://new.zevrin.hr/ws/agent");
  EXPECT_EQ(dialed.at(2), "wss://new.zevrin.hr/ws/agent");
  EXPECT_TRUE(
      log.has("Prelazim na adresu servera wss://new.zevrin.hr (stara wss://old.zevrin.hr ostaje "
              "kao rezerva)"));
  auto cfg = decodeConfig(*readFile(opt.ConfigPath));
  EXPECT_EQ(cfg->Server, "wss://new.zevrin.hr");
  EXPECT_EQ(cfg->PrevServer, "wss://old.zevrin.hr");

  // Refused and unreachable targets.
  auto b = make();
  b->connection().maybeMove("wss://elsewhere.com");
  EXPECT_TRUE(
      log.has("Server traži prelazak na wss://elsewhere.com – odbijeno (dopušteno samo wss:// na "
              "zevrin.hr podrska.example)"));
  nextFailure("dial tcp: connection refused");
  b->connection().maybeMove("wss://down.zevrin.hr");
  // The attempt's outcome has to be in before the log is checked, hence finishMoves() first.
  b->connection().finishMoves();
  EXPECT_TRUE(
      log.has("Nova adresa servera wss://down.zevrin.hr nije dostupna (dial tcp: connection "
              "refused) – ostajem na wss://old.zevrin.hr"));
}

TEST_F(Fixture, PortableAgentIgnoresMoves) {
  auto a = make();
  a->connection().maybeMove("wss://new.zevrin.hr");
  // Given the chance to finish, so that an empty dial list means no attempt was made and not one
  // still to come.
  a->connection().finishMoves();
  EXPECT_TRUE(dialed.empty());
}

TEST(Identity, FormatsAndNormalizes) {
  EXPECT_EQ(formatID("123456789"), "123 456 789");
  // Groups are counted from the left, so the leftover digit stands at the end.
  EXPECT_EQ(formatID("1234567890"), "123 456 789 0");
  EXPECT_EQ(formatID(""), "");
  EXPECT_EQ(normalizeServer(" https://x.hr/ "), "wss://x.hr");
  // Unicode spaces, here U+00A0 and U+3000, are trimmed like the ASCII ones, and only then does
  // the slash become the last character and go.
  EXPECT_EQ(normalizeServer("\u00a0\thttps://x.hr/\u3000\n"), "wss://x.hr");
  EXPECT_EQ(normalizeServer("x.hr/\xa0"), "x.hr/\xa0");  // a stray byte is no space
  EXPECT_EQ(normalizeServer("http://x.hr//"), "ws://x.hr");
  // The scheme is matched in lower case only, so this address comes back unchanged.
  EXPECT_EQ(normalizeServer("HTTP://x.hr"), "HTTP://x.hr");
  EXPECT_EQ(normalizeServer("x.hr/"), "x.hr");
  // Six different values, so that a field lost or swapped on the way through the encoder and back
  // shows up.
  agentConfig c{"wss://a", "1", "s", "k", "p", "wss://b"};
  EXPECT_EQ(*decodeConfig(encodeConfig(c)), c);
}

}  // namespace

namespace {

TEST_F(Fixture, ASaveThatFailsIsLoggedAndTheAgentGoesOn) {
  // A plain file where the folder should be makes the save fail for any user, even root, whom file
  // permissions would not stop.
  std::ofstream(dir + "/file") << "x";
  opt.ConfigPath = dir + "/file/agent.json";  // its folder is a file
  LogCapture log;
  auto a = make();
  auto l = nextLink();
  l->push(registered("123456789", "s"));
  l->hangUp();
  a->connection().run().ignore();
  EXPECT_TRUE(log.has("Ne mogu spremiti konfiguraciju: "));
  EXPECT_EQ(a->identity().config().ID, "123456789");  // kept in memory
}

}  // namespace

namespace {

// A live session as the book sees it, which says goodbye the way a support
// session does: through the agent's server connection.
struct ByeSession : SessionHandle {
  // A plain reference, as the agent's book holds the session: an owning pointer back would keep
  // both alive.
  Agent& agent;
  const std::string sid, name;
  std::mutex mu;
  std::vector<std::string> closes_;
  ByeSession(Agent& a, std::string s) : agent(a), sid(std::move(s)) {}
  void close(const std::string& reason, bool notify) override {
    std::string what = reason;
    // Sent before mu is taken, so no lock is held during the write. The suffix records whether the
    // connection was still there at that moment, which is how the test sees the order of a stop.
    if (notify)
      what += agent.connection().send(proto::bye(sid, reason)).ok() ? " + bye" : " + no link";
    std::lock_guard<std::mutex> lk(mu);
    closes_.push_back(what);
  }
  std::vector<std::string> closes() {
    std::lock_guard<std::mutex> lk(mu);
    return closes_;
  }
  const std::string& technician() const override { return name; }
};

// Waits for fn's result; a loop that does not return is stopped the hard
// way, so that the test fails instead of hanging.
Error within(std::future<Error>& f, Agent& a, const char* what) {
  if (f.wait_for(10s) == std::future_status::ready) return f.get();
  a.connection().stopLoop();
  ADD_FAILURE() << what;
  // Still has to wait for the loop after stopLoop(), since the loop uses the test's locals.
  return f.get();
}

TEST_F(Fixture, StopEndsTheSessionsWithTheirByeBeforeTheConnectionCloses) {
  setActivePlatform(std::make_shared<demoPlatform>());
  LogCapture log;
  auto a = make();
  auto l = nextLink();
  auto loop = std::async(std::launch::async, [&] { return a->loop(); });
  // The connection must be up before the stop, otherwise the session's bye would have no link to
  // go out on.
  ASSERT_TRUE(l->waitSent(1));
  auto live = std::make_shared<ByeSession>(*a, "s1");
  ASSERT_EQ(a->sessionBook().add("s1", live), SessionBook::Listing::Listed);
  // A display whose session ended while it was being changed.
  a->resolutions().markResolution("DEMO2", "s0");
  // The mark is kept in a file. It has to be seen before the stop, so that its absence afterwards
  // shows that the resolution was put back.
  ASSERT_TRUE(std::filesystem::exists(a->resolutions().resolutionFile()));

  a->stop("agent je zaustavljen");
  EXPECT_OK(within(loop, *a, "the loop did not return after stop()"));
  // The suffix tells that send() succeeded, so the sessions were closed while the link was still
  // open.
  EXPECT_EQ(live->closes(), std::vector<std::string>{"agent je zaustavljen + bye"});
  EXPECT_EQ(l->frames().back(), R"({"type":"bye","sid":"s1","error":"agent je zaustavljen"})"
                                "\n");
  EXPECT_FALSE(a->connection().connected());
  EXPECT_TRUE(log.has("Kraj sesije: vraćam izvornu rezoluciju DEMO2"));
  EXPECT_FALSE(std::filesystem::exists(a->resolutions().resolutionFile()));
  EXPECT_EQ(dialed.size(), 1u);  // no reconnection

  // A session answered after the stop is not listed; it ends with the reason.
  auto late = std::make_shared<ByeSession>(*a, "s2");
  EXPECT_EQ(a->sessionBook().add("s2", late), SessionBook::Listing::Stopping);
  EXPECT_EQ(a->sessionBook().stopReason(), "agent je zaustavljen");
  a->stop("još jednom");  // once only
  EXPECT_EQ(live->closes().size(), 1u);
}

// With the real clock the loop's waits block: a stop ends them, here the
// ten minutes of a helper whose enrolment was refused.
TEST_F(Fixture, StopCutsTheLoopsWaitShort) {
  opt.Service = true;
  LogCapture log;
  auto a = make([](Agent::Deps& d) { d.clock = nullptr; });
  auto l = nextLink();
  proto::Msg refusal;
  refusal.Type = "error";
  refusal.Error = "enroll: nepoznat ključ tvrtke";
  l->push(refusal);
  auto loop = std::async(std::launch::async, [&] { return a->loop(); });
  // Polls for up to about five seconds of real time. The log line announces the wait but does not
  // prove that it has begun, so stop() has to work just before it as well as during it.
  for (int i = 0; i < 1000 && !log.has("ponovno za 10 min"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(log.has("ponovno za 10 min"));
  a->stop("agent je zaustavljen");
  EXPECT_OK(within(loop, *a, "the ten-minute wait outlived stop()"));
  EXPECT_EQ(dialed.size(), 1u);
}

// A server that reads nothing stalls the agent's write; neither closing the
// connection nor the window title waits for it, and closing ends the write.
TEST_F(Fixture, ClosingDoesNotWaitBehindAStalledWrite) {
  struct Stalling : FakeLink {
    std::mutex mu;
    std::condition_variable cv;
    bool writing = false, closed = false;
    // Ignores the time limit it is given and returns only after close(), as a write to a peer that
    // stopped reading would; its own 10 s bound keeps a fault from hanging the test.
    Error writeText(std::string_view, std::chrono::milliseconds) override {
      std::unique_lock<std::mutex> lk(mu);
      writing = true;
      cv.notify_all();
      if (!cv.wait_for(lk, 10s, [&] { return closed; }))
        ADD_FAILURE() << "the stalled write was not ended by close";
      return Error::make("zatvoreno");
    }
    void close() override {
      {
        // Set under the lock so that a writer between its check and its wait cannot miss the
        // wake-up; the lock is released before the base class closes.
        std::lock_guard<std::mutex> lk(mu);
        closed = true;
      }
      cv.notify_all();
      FakeLink::close();
    }
  };
  auto stalling = std::make_shared<Stalling>();
  {
    std::lock_guard<std::mutex> lk(mu);
    // Queued by hand, since nextLink() makes only plain fake links.
    links.push_back(std::shared_ptr<ServerLink>(stalling));
  }
  auto a = make();
  std::thread reader([&] { a->connection().run().ignore(); });  // stalls in "register"
  bool writing;
  {
    std::unique_lock<std::mutex> lk(stalling->mu);
    writing = stalling->cv.wait_for(lk, 5s, [&] { return stalling->writing; });
  }
  // FAIL() returns from the test, and destroying a thread that was not joined would end the
  // process, so the write is released and the reader joined first.
  if (!writing) {
    stalling->close();
    reader.join();
    FAIL() << "the agent did not write";
  }
  // A thread's join has no time limit, so the promise supplies one. It is fulfilled only after
  // both the title update and closeWS() have returned, so one wait covers both.
  std::promise<void> closed;
  std::thread closer([&] {
    a->updateTitle();
    a->connection().closeWS();
    closed.set_value();
  });
  const bool quick = closed.get_future().wait_for(10s) == std::future_status::ready;
  if (!quick) stalling->close();  // so that the test ends
  closer.join();
  reader.join();
  EXPECT_TRUE(quick) << "closing waited for the stalled write";
}

}  // namespace
