// Sessions with a scripted peer connection: offers, the one-time close, the
// control channel's messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent/fake_server.h"
#include "clip/clipboard_thread.h"
#include "core/strings.h"
#include "platform/demo.h"
#include "platform/memory_clipboard.h"
#include "proto/messages.h"
#include "session/session.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace std::chrono_literals;
using zevrin::testing::FakeLink;
using zevrin::testing::LogCapture;

namespace {

class FakeChannel : public webrtc::DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  webrtc::ChannelState readyState() const override { return state_; }
  void onOpen(std::function<void()> fn) override { open_ = std::move(fn); }
  void onMessage(std::function<void(std::string_view, bool)> fn) override { msg_ = std::move(fn); }
  void onClose(std::function<void()> fn) override { close_ = std::move(fn); }
  void onBufferedAmountLow(std::function<void()>) override {}
  Error sendText(std::string_view t) override {
    std::lock_guard<std::mutex> lk(mu_);
    texts_.emplace_back(t);
    return {};
  }
  Error sendBinary(std::string_view) override {
    ++binaries;
    return {};
  }
  uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  void close() override { state_ = webrtc::ChannelState::Closed; }

  void markOpen() { state_ = webrtc::ChannelState::Open; }
  void fireOpen() {
    if (open_ && state_ == webrtc::ChannelState::Open) open_();
  }
  void receive(const std::string& s) { msg_(s, false); }
  void fireClose() {
    state_ = webrtc::ChannelState::Closed;
    if (close_) close_();
  }
  std::atomic<int> binaries{0};
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }
  // Waits for a sent text that starts with prefix.
  std::string waitText(const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      for (auto& t : texts())
        if (t.rfind(prefix, 0) == 0) return t;
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

 private:
  std::string label_;
  std::atomic<webrtc::ChannelState> state_{webrtc::ChannelState::Connecting};
  std::function<void()> open_, close_;
  std::function<void(std::string_view, bool)> msg_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class FakePeer : public webrtc::PeerConnection {
 public:
  void onDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> fn) override {
    channel_ = std::move(fn);
  }
  void onStateChange(std::function<void(webrtc::PeerState)> fn) override { state_ = std::move(fn); }
  Error setRemoteDescription(const std::string& sdp) override {
    if (sdp == "bad") return Error::make("SDP ponude: nema ice-ufrag");
    return {};
  }
  Result<std::string> createAnswer() override { return std::string("v=0 answer"); }
  Error setLocalDescription(const std::string&) override { return {}; }
  bool waitGatheringComplete(std::chrono::milliseconds) override {
    if (duringGathering) duringGathering();
    return true;
  }
  std::string localDescription() override { return "v=0 answer with candidates"; }
  webrtc::PeerState state() const override { return webrtc::PeerState::Connected; }
  std::optional<webrtc::CandidatePair> selectedPair() override {
    return webrtc::CandidatePair{"host", "relay", "", ""};
  }
  // Like the stack: closing reports the closed state.
  void close() override {
    if (closes++ == 0 && state_) state_(webrtc::PeerState::Closed);
  }

  std::shared_ptr<FakeChannel> open(const std::string& label) {
    // Like the stack: open when handed over, its open event afterwards.
    auto ch = std::make_shared<FakeChannel>(label);
    ch->markOpen();
    channel_(ch);
    ch->fireOpen();
    return ch;
  }
  void setState(webrtc::PeerState s) { state_(s); }
  std::atomic<int> closes{0};
  std::function<void()> duringGathering;

 private:
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> channel_;
  std::function<void(webrtc::PeerState)> state_;
};

// The demo platform that also writes down every call that changes the
// computer, in the order in which they finished; changes of a mode can be
// held until the test lets them go.
class RecordingPlatform : public demoPlatform {
 public:
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // From now on SetMode with a width waits inside until release().
  void holdModeChanges() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  Error Key(const std::string& name, bool down) override {
    add(cat("key ", name, " ", down));
    return demoPlatform::Key(name, down);
  }
  Error MouseButton(int64_t b, bool down) override {
    add(cat("button ", b, " ", down));
    return demoPlatform::MouseButton(b, down);
  }
  Error MouseMove(const Display& d, int64_t x, int64_t y) override {
    add(cat("move ", x, " ", y));
    return demoPlatform::MouseMove(d, x, y);
  }
  Error Wheel(int64_t dx, int64_t dy) override {
    add(cat("wheel ", dx, " ", dy));
    return demoPlatform::Wheel(dx, dy);
  }
  Error Text(const std::string& t) override {
    add("text " + t);
    return demoPlatform::Text(t);
  }
  Error Lock() override {
    add("lock");
    return demoPlatform::Lock();
  }
  Error SetMode(const Display& d, int64_t w, int64_t h) override {
    if (w != 0) {
      std::unique_lock<std::mutex> lk(mu_);
      held_ = hold_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    }
    Error e = demoPlatform::SetMode(d, w, h);
    add(cat("mode ", d.Name, " ", w, "x", h));
    return e;
  }

 private:
  void add(const std::string& c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(c);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool hold_ = false, held_ = false;
};

struct SessionTest : ::testing::Test {
  testsupport::TempDir tmp{"session"};
  std::string dir = tmp.path();
  options opt;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  std::thread reader;
  LogCapture log;
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();

  void SetUp() override { setActivePlatform(platform); }
  void start() {
    opt.Server = "ws://127.0.0.1:1";
    opt.Password = "abcdefgh";
    opt.ConfigPath = dir + "/agent.json";
    Agent::Deps d;
    d.dial = [l = link](const std::string&) -> Result<std::shared_ptr<ServerLink>> {
      return std::shared_ptr<ServerLink>(l);
    };
    d.hostname = [] { return std::string("racunalo"); };
    d.print = [](const std::string&) {};
    d.onOffer = [p = peer](const std::shared_ptr<Agent>& a, const proto::Msg& m) {
      onOffer(a, m, [p](const webrtc::Config&) -> Result<std::shared_ptr<webrtc::PeerConnection>> {
        return std::shared_ptr<webrtc::PeerConnection>(p);
      });
    };
    agent = std::make_shared<Agent>(opt, std::move(d));
    agent->loadConfig();
    reader = std::thread([this] { agent->connection().run().ignore(); });
    ASSERT_TRUE(link->waitSent(1));
  }
  void TearDown() override {
    if (agent) agent->endSessions("kraj testa");  // a live session holds its agent
    link->hangUp();
    if (reader.joinable()) reader.join();
    agent.reset();
  }
  // Sends "connect" with the right password and then "offer"; returns what came back.
  proto::Msg connectAndOffer(const std::string& sid, const std::string& sdp) {
    size_t before = link->sent().size();
    link->push(proto::connect(sid, "abcdefgh"));
    EXPECT_TRUE(link->waitSent(before + 1));
    return offer(sid, sdp);
  }
  // The technician leaves; returns once the session's clean-up is over
  // (the nth to end in this test).
  void leave(const std::string& sid, size_t nth) {
    link->push(proto::bye(sid, ""));
    for (int i = 0; i < 1000 && log.count("*** ODSPOJEN: ") < nth; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(log.count("*** ODSPOJEN: "), nth);
  }
  proto::Msg offer(const std::string& sid, const std::string& sdp) {
    size_t before = link->sent().size();
    link->push(proto::offer(sid, sdp));
    EXPECT_TRUE(link->waitSent(before + 1));
    return link->sent().back();
  }
};

TEST_F(SessionTest, OffersWithoutApprovalOrWithBadSdpGetABye) {
  start();
  auto r = offer("s1", "v=0");
  EXPECT_EQ(r.Type, "bye");
  EXPECT_EQ(r.Error, "nepoznata sesija");

  r = connectAndOffer("s2", "bad");
  EXPECT_EQ(r.Type, "bye");
  EXPECT_EQ(r.SID, "s2");
  EXPECT_EQ(r.Error, "agent: SDP ponude: nema ice-ufrag");
  EXPECT_TRUE(log.has("WebRTC: SDP ponude: nema ice-ufrag"));
  EXPECT_EQ(peer->closes.load(), 1);
  EXPECT_EQ(offer("s2", "v=0").Error, "nepoznata sesija");  // the pending entry is gone
  EXPECT_EQ(agent->sessionBook().count(), 0u);
}

TEST_F(SessionTest, ClosedFromTwoCallbacksAtOnceItEndsOnce) {
  start();
  auto r = connectAndOffer("s1", "v=0");
  EXPECT_EQ(r.Type, "answer");
  EXPECT_EQ(r.SDP, "v=0 answer with candidates");
  EXPECT_EQ(agent->sessionBook().count(), 1u);
  EXPECT_TRUE(log.has("*** SPOJEN: netko s ID-om i lozinkom (ID + lozinka) – sesija s1 ***"));
  peer->setState(webrtc::PeerState::Connected);
  EXPECT_TRUE(log.has("Sesija s1: veza uspostavljena preko TURN relaya"));

  size_t before = link->sent().size();
  std::thread t1([&] { peer->setState(webrtc::PeerState::Failed); });
  std::thread t2([&] { peer->setState(webrtc::PeerState::Closed); });
  t1.join();
  t2.join();
  agent->tasks().joinAll();
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().Type, "bye");
  EXPECT_TRUE(sent.back().Error == "WebRTC veza nije uspjela" ||
              sent.back().Error == "WebRTC veza zatvorena");
  EXPECT_EQ(log.count("*** ODSPOJEN: ID + lozinka – "), 1u);
  EXPECT_EQ(peer->closes.load(), 1);
  EXPECT_EQ(agent->sessionBook().count(), 0u);
}

// The connection fails while the answer is still being gathered: the
// session ends there, is never listed and sends no answer after its bye.
TEST_F(SessionTest, SessionEndedBeforeItsAnswerIsNotListed) {
  start();
  peer->duringGathering = [p = peer.get()] { p->setState(webrtc::PeerState::Failed); };
  auto r = connectAndOffer("s1", "v=0");
  EXPECT_EQ(r.Type, "bye");
  EXPECT_EQ(r.Error, "WebRTC veza nije uspjela");
  agent->tasks().joinAll();
  for (const auto& m : link->sent()) EXPECT_NE(m.Type, "answer");
  EXPECT_EQ(agent->sessionBook().count(), 0u);
  EXPECT_FALSE(log.has("*** SPOJEN:"));
  EXPECT_EQ(log.count("*** ODSPOJEN: ID + lozinka – WebRTC veza nije uspjela"), 1u);
}

// The technician leaves while the answer is still being gathered: the
// session ends then, unlisted and unanswered, without a bye back.
TEST_F(SessionTest, ByeWhileTheAnswerIsGatheredEndsTheSession) {
  start();
  peer->duringGathering = [this] {
    size_t before = link->sent().size();
    link->push(proto::bye("s1", ""));
    // Read in order: its answer means the bye has been handled.
    link->push(proto::connect("s9", "abcdefgh"));
    ASSERT_TRUE(link->waitSent(before + 1));
  };
  connectAndOffer("s1", "v=0");
  agent->tasks().joinAll();
  for (const auto& m : link->sent()) {
    EXPECT_NE(m.Type, "answer");
    EXPECT_FALSE(m.Type == "bye" && m.SID == "s1");
  }
  EXPECT_EQ(agent->sessionBook().count(), 0u);
  EXPECT_EQ(log.count("*** ODSPOJEN: ID + lozinka – tehničar je prekinuo sesiju"), 1u);
  EXPECT_EQ(peer->closes.load(), 1);
}

// The agent stops while an answer is being gathered: the session is not
// listed and not answered; it ends with a "bye" that gives the stop's reason,
// sent before the stop closes the server connection.
TEST_F(SessionTest, StopWhileTheAnswerIsGatheredEndsTheSessionWithItsBye) {
  start();
  std::thread stopper;
  peer->duringGathering = [&] {
    stopper = std::thread([this] { agent->stop("agent je zaustavljen"); });
    for (int i = 0; i < 1000 && agent->sessionBook().stopReason().empty(); ++i)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(agent->sessionBook().stopReason(), "agent je zaustavljen");
  };
  auto r = connectAndOffer("s1", "v=0");
  stopper.join();
  EXPECT_EQ(r.Type, "bye");
  EXPECT_EQ(r.SID, "s1");
  EXPECT_EQ(r.Error, "agent je zaustavljen");
  for (const auto& m : link->sent()) EXPECT_NE(m.Type, "answer");
  EXPECT_EQ(agent->sessionBook().count(), 0u);
  EXPECT_EQ(log.count("*** ODSPOJEN: ID + lozinka – agent je zaustavljen"), 1u);
  EXPECT_EQ(peer->closes.load(), 1);
}

TEST_F(SessionTest, ControlChannel) {
  start();
  connectAndOffer("s1", "v=0");
  auto ctrl = peer->open("ctrl");
  EXPECT_EQ(ctrl->waitText("{\"caps\""),
            R"({"caps":["h264","clip","file"],"name":"racunalo","os":"linux/amd64","t":"info"})");
  EXPECT_EQ(ctrl->waitText("{\"current\""),
            R"({"current":0,"list":[{"i":0,"w":1280,"h":720,"primary":true,"name":"DEMO1",)"
            R"("modes":[{"w":1280,"h":720},{"w":1024,"h":576},{"w":800,"h":450}]},)"
            R"({"i":1,"w":800,"h":600,"primary":false,"name":"DEMO2",)"
            R"("modes":[{"w":800,"h":600},{"w":640,"h":480}]}],"t":"displays"})");

  ctrl->receive(R"({"t":"res","display":1,"w":1024,"h":768})");
  EXPECT_EQ(ctrl->waitText("{\"t\":\"msg\""),
            R"({"t":"msg","text":"Rezolucija: monitor 2 ne podržava 1024x768"})");
  ctrl->receive(R"({"t":"res","display":0,"w":0,"h":0})");  // nothing changed: nothing sent
  ctrl->receive(R"({"t":"cad"})");
  EXPECT_EQ(
      ctrl->waitText("{\"t\":\"msg\",\"text\":\"Ctrl"),
      R"({"t":"msg","text":"Ctrl+Alt+Del: Ctrl+Alt+Del radi samo kad je agent instaliran kao servis"})");
  ctrl->receive(R"({"t":"k","c":"KeyQ","d":true})");       // held until the lock below
  ctrl->receive(R"({"t":"k","c":"NoSuchKey","d":true})");  // not held: no such key
  ctrl->receive("not json");
  ctrl->receive(R"({"t":"m","x":"text"})");
  ctrl->receive(R"({"t":"lock"})");
  EXPECT_TRUE(log.has("Zaključavam računalo na zahtjev tehničara"));
  EXPECT_TRUE(log.has("DEMO: zaključavanje računala"));
  EXPECT_TRUE(log.has("Otpuštene zaglavljene tipke: [KeyQ], tipke miša: []"));
  EXPECT_EQ(log.count("Otpuštene"), 1u);
  size_t infos = 0;
  for (auto& t : ctrl->texts()) infos += t.find("\"t\":\"info\"") != std::string::npos;
  EXPECT_EQ(infos, 1u);

  ctrl->receive(R"({"t":"res","display":1,"w":640,"h":480})");
  EXPECT_TRUE(agent->resolutions().resolutionChanged("DEMO2"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/resolution-restore.json"));
  ctrl->receive(R"({"t":"cfg","display":1})");
  EXPECT_EQ(
      ctrl->waitText("{\"current\":1"),
      std::string(R"({"current":1,"list":[)") +
          R"({"i":0,"w":1280,"h":720,"primary":true,"name":"DEMO1",)"
          R"("modes":[{"w":1280,"h":720},{"w":1024,"h":576},{"w":800,"h":450}]},)"
          R"({"i":1,"w":640,"h":480,"primary":false,"name":"DEMO2",)"
          R"("modes":[{"w":800,"h":600},{"w":640,"h":480}],"changed":true}],"t":"displays"})");
  // The end of the session gives the monitor back and removes the file.
  link->push(proto::bye("s1", ""));
  for (int i = 0; i < 400 && agent->sessionBook().count() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.has("Kraj sesije: vraćam izvornu rezoluciju DEMO2"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json"));
  EXPECT_TRUE(
      log.has("*** ODSPOJEN: ID + lozinka – tehničar je prekinuo sesiju (trajanje 0s) ***"));
}

TEST_F(SessionTest, ViewOnly) {
  opt.NoInput = true;
  start();
  connectAndOffer("s1", "v=0");
  auto ctrl = peer->open("ctrl");
  EXPECT_EQ(ctrl->waitText("{\"caps\""),
            R"({"caps":["h264"],"name":"racunalo","os":"linux/amd64","t":"info"})");
  auto file = peer->open("file");
  EXPECT_EQ(file->readyState(), webrtc::ChannelState::Closed);
  EXPECT_TRUE(log.has("Prijenos datoteka nije dopušten (samo gledanje)"));
  ctrl->receive(R"({"t":"lock"})");
  ctrl->receive(R"({"t":"res","display":1,"w":640,"h":480})");
  EXPECT_FALSE(log.has("Zaključavam"));
  EXPECT_FALSE(agent->resolutions().resolutionChanged("DEMO2"));
  peer->open("chat");
  EXPECT_TRUE(log.has("Nepoznat DataChannel \"chat\""));
}

// The process's clipboard in these tests, given to it before any session starts.
std::shared_ptr<MemoryClipboard> testClipboard() {
  static const auto clip = std::make_shared<MemoryClipboard>();
  return clip;
}
const bool clipboardGiven = (useClipboard(testClipboard()), true);

TEST_F(SessionTest, ClipboardBothWaysOnTheControlChannel) {
  start();
  connectAndOffer("s1", "v=0");
  auto ctrl = peer->open("ctrl");
  ASSERT_NE(ctrl->waitText("{\"caps\""), "");
  ctrl->receive(R"({"t":"clip","s":"od tehničara 😀"})");
  EXPECT_EQ(testClipboard()->text(), "od tehničara 😀");
  testClipboard()->copy("s računala <&>");
  EXPECT_EQ(ctrl->waitText("{\"s\""), R"({"s":"s računala \u003c\u0026\u003e","t":"clip"})");
  for (auto& t : ctrl->texts()) EXPECT_EQ(t.find("od tehničara"), std::string::npos) << t;
}

TEST_F(SessionTest, ClipboardIsNotTouchedInViewOnlyMode) {
  ASSERT_TRUE(clipboardGiven);
  opt.NoInput = true;
  start();
  connectAndOffer("s1", "v=0");
  auto ctrl = peer->open("ctrl");
  ASSERT_NE(ctrl->waitText("{\"caps\""), "");
  testClipboard()->copy("prije");
  ctrl->receive(R"({"t":"clip","s":"samo gledam"})");
  EXPECT_EQ(testClipboard()->text(), "prije");
}

}  // namespace

namespace {

// Messages that the stack still delivers after the session's clean-up began
// (queued behind the technician's "bye", while the close is still under way)
// change nothing on the computer: a
// key pressed or a mode changed then would stay so, with nobody left to
// give it back.
TEST_F(SessionTest, ControlMessagesAfterTheCloseNeverReachThePlatform) {
  start();
  const char* late[] = {
      R"({"t":"k","c":"KeyB","d":true})",
      R"({"t":"b","b":0,"d":true})",
      R"({"t":"res","display":1,"w":640,"h":480})",
      R"({"t":"txt","s":"x"})",
      R"({"t":"m","x":5,"y":5})",
      R"({"t":"w","dx":0,"dy":120})",
      R"({"t":"lock"})",
  };
  size_t n = 0;
  for (const char* msg : late) {
    const std::string sid = "s" + std::to_string(++n);
    ASSERT_EQ(connectAndOffer(sid, "v=0").Type, "answer");
    auto ctrl = peer->open("ctrl");
    ctrl->receive(R"({"t":"k","c":"KeyA","d":true})");
    // Held as the close's caller holds it while the stack delivers more.
    auto held = agent->sessionBook().live().at(0);
    leave(sid, n);
    auto before = platform->calls();
    ASSERT_EQ(before.back(), "key KeyA 0") << "released at the close";
    ctrl->receive(msg);
    agent->timers().stop();  // a display list due later would only read
    EXPECT_EQ(platform->calls(), before) << msg;
    EXPECT_FALSE(agent->resolutions().resolutionChanged("DEMO2")) << msg;
    EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json")) << msg;
  }
}

// A resolution change under way when the technician leaves finishes first;
// the clean-up then gives the monitor back, so it is never left changed.
TEST_F(SessionTest, AChangeUnderWayAtTheCloseIsRestoredAfterIt) {
  start();
  ASSERT_EQ(connectAndOffer("s1", "v=0").Type, "answer");
  auto ctrl = peer->open("ctrl");
  platform->holdModeChanges();
  std::thread change([&] { ctrl->receive(R"({"t":"res","display":1,"w":640,"h":480})"); });
  ASSERT_TRUE(platform->waitHeld());
  link->push(proto::bye("s1", ""));
  // Without the wait for the change, the restore would come now.
  for (int i = 0; i < 60 && !log.has("Kraj sesije: vraćam"); ++i) std::this_thread::sleep_for(5ms);
  platform->release();
  change.join();
  for (int i = 0; i < 1000 && agent->sessionBook().count() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(agent->sessionBook().count(), 0u);
  auto calls = platform->calls();
  std::vector<std::string> modes;
  for (auto& c : calls)
    if (c.rfind("mode ", 0) == 0) modes.push_back(c);
  EXPECT_EQ(modes, (std::vector<std::string>{"mode DEMO2 640x480", "mode DEMO2 0x0"}));
  EXPECT_FALSE(agent->resolutions().resolutionChanged("DEMO2"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/resolution-restore.json"));
}

}  // namespace

namespace {

// A sid that names a live session stays that session's: a second request
// with it neither replaces nor duplicates it, and the server's "bye" still
// ends it, leaving nothing running.
struct DuplicateSid : SessionTest {
  void expectTheFirstAloneAndEndIt(const std::shared_ptr<SessionHandle>& first) {
    agent->tasks().joinAll();
    size_t answers = 0;
    for (const auto& m : link->sent()) answers += m.Type == "answer";
    EXPECT_EQ(answers, 1u);
    ASSERT_EQ(agent->sessionBook().live().size(), 1u);
    EXPECT_EQ(agent->sessionBook().live().at(0), first);
    EXPECT_FALSE(first->closed());
    link->push(proto::bye("s1", ""));
    // The close runs on the server link's thread; its last step is the line.
    const char* ended = "*** ODSPOJEN: ID + lozinka – tehničar je prekinuo sesiju";
    for (int i = 0; i < 1000 && log.count(ended) == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(first->closed());
    agent->tasks().joinAll();
    EXPECT_EQ(agent->sessionBook().count(), 0u);
    EXPECT_EQ(log.count(ended), 1u);
  }
};

TEST_F(DuplicateSid, ASecondConnectIsRefused) {
  start();
  ASSERT_EQ(connectAndOffer("s1", "v=0").Type, "answer");
  auto first = agent->sessionBook().live().at(0);
  size_t before = link->sent().size();
  link->push(proto::connect("s1", "abcdefgh"));
  ASSERT_TRUE(link->waitSent(before + 1));
  auto r = link->sent().back();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "sesija s tim ID-om već postoji");
  EXPECT_TRUE(log.has("Odbijeno spajanje (password): sesija s tim ID-om već postoji"));
  EXPECT_EQ(offer("s1", "v=0").Error, "nepoznata sesija");
  expectTheFirstAloneAndEndIt(first);
}

// The second "connect" came while the first session was being set up, so it
// was approved; its offer then ends unlisted, unanswered and without a
// "bye" (that would name the first session's sid).
TEST_F(DuplicateSid, ASecondOfferThatGotPastEndsUnlisted) {
  start();
  peer->duringGathering = [this] {
    peer->duringGathering = nullptr;
    size_t before = link->sent().size();
    link->push(proto::connect("s1", "abcdefgh"));
    ASSERT_TRUE(link->waitSent(before + 1));
    EXPECT_TRUE(link->sent().back().OK);  // not live yet
  };
  connectAndOffer("s1", "v=0");
  for (int i = 0; i < 1000 && agent->sessionBook().count() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(agent->sessionBook().count(), 1u);
  agent->tasks().joinAll();  // the answer is out
  auto first = agent->sessionBook().live().at(0);
  size_t before = link->sent().size();
  link->push(proto::offer("s1", "v=0"));
  for (int i = 0; i < 1000 && !log.has("sesija s tim ID-om već postoji"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.has("*** ODSPOJEN: ID + lozinka – sesija s tim ID-om već postoji"));
  agent->tasks().joinAll();
  EXPECT_EQ(link->sent().size(), before);
  expectTheFirstAloneAndEndIt(first);
}

}  // namespace

namespace {

// One streamer per session: a second "screen" channel is closed at once and
// streams nothing, while the first goes on; the close of the refused one
// does not end the session, the close of the first does.
TEST_F(SessionTest, ASecondScreenChannelIsRefused) {
  start();
  ASSERT_EQ(connectAndOffer("s1", "v=0").Type, "answer");
  auto first = peer->open("screen");
  auto second = peer->open("screen");
  EXPECT_EQ(second->readyState(), webrtc::ChannelState::Closed);
  EXPECT_TRUE(log.has("Sesija s1: drugi kanal slike je odbijen"));
  for (int i = 0; i < 1000 && first->binaries == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(first->binaries.load(), 0);
  second->fireClose();
  EXPECT_EQ(agent->sessionBook().count(), 1u);
  EXPECT_EQ(second->binaries.load(), 0);
  first->fireClose();
  EXPECT_EQ(agent->sessionBook().count(), 0u);
  EXPECT_TRUE(log.has("*** ODSPOJEN: ID + lozinka – kanal slike zatvoren"));
  // The streamer's run holds the session and its agent: over before the
  // next test puts its platform in place.
  agent->tasks().joinAll();
}

// Channels opened and closed again in a loop are not all kept by the
// session: a closed one is let go when the next one comes.
TEST_F(SessionTest, ClosedChannelsAreLetGo) {
  start();
  ASSERT_EQ(connectAndOffer("s1", "v=0").Type, "answer");
  std::weak_ptr<FakeChannel> gone;
  {
    auto file = peer->open("file");
    gone = file;
    file->close();
  }
  auto next = peer->open("file");
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(next->readyState(), webrtc::ChannelState::Open);
}

}  // namespace
