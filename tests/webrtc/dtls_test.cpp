// DTLS over an in-memory datagram link: handshake in both roles, the path
// MTU, retransmission after lost flights, fingerprint checks, close_notify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/thread.h"
#include "support/expect_ok.h"
#include "webrtc/internal/certificate.h"
#include "webrtc/internal/dtls_transport.h"

using namespace zevrin;
using namespace zevrin::webrtc;
using namespace std::chrono_literals;

namespace {

class Wire;

class LinkEnd final : public DatagramTransport {
 public:
  LinkEnd(Wire* w, int side) : wire_(w), side_(side) {}
  ~LinkEnd() override;
  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }
  bool send(std::string_view data) override;
  void close() override {
    std::lock_guard<std::mutex> lk(deliverMu_);
    closed_ = true;
  }
  void deliver(const std::string& p) {
    std::lock_guard<std::mutex> lk(deliverMu_);
    if (!closed_ && cb_.onPacket) cb_.onPacket(p);
  }
  void connected() {
    if (cb_.onState) cb_.onState(IceState::Connected);
  }

 private:
  Wire* wire_;
  int side_;
  Callbacks cb_;
  std::mutex deliverMu_;
  bool closed_ = false;
};

// Two ends; datagrams are delivered in order on a thread of the wire's own.
class Wire {
 public:
  Wire() : worker_([this] { run(); }) {}
  ~Wire() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  std::unique_ptr<LinkEnd> end(int side) {
    auto e = std::make_unique<LinkEnd>(this, side);
    std::lock_guard<std::mutex> lk(deliverMu_);
    ends_[side] = e.get();
    return e;
  }
  // An end going away waits for a delivery to it that is under way.
  void detach(LinkEnd* e) {
    std::lock_guard<std::mutex> lk(deliverMu_);
    for (auto& end : ends_)
      if (end == e) end = nullptr;
  }
  // drop(side, index of the datagram from that side) -> true to lose it.
  std::function<bool(int, int)> drop;

  void push(int side, std::string_view d) {
    std::lock_guard<std::mutex> lk(mu_);
    int index = count_[side]++;
    maxSize_ = std::max(maxSize_, d.size());
    if (drop && drop(side, index)) {
      ++dropped_;
      return;
    }
    q_.emplace_back(side, std::string(d));
    cv_.notify_all();
  }
  size_t maxSize() {
    std::lock_guard<std::mutex> lk(mu_);
    return maxSize_;
  }
  int dropped() {
    std::lock_guard<std::mutex> lk(mu_);
    return dropped_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto [side, d] = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      {
        std::lock_guard<std::mutex> dl(deliverMu_);
        if (LinkEnd* to = ends_[1 - side]) to->deliver(d);
      }
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> q_;
  std::mutex deliverMu_;  // guards ends_; held while delivering
  LinkEnd* ends_[2] = {nullptr, nullptr};
  int count_[2] = {0, 0};
  int dropped_ = 0;
  size_t maxSize_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

LinkEnd::~LinkEnd() {
  wire_->detach(this);
}

bool LinkEnd::send(std::string_view data) {
  wire_->push(side_, data);
  return true;
}

struct Side {
  std::unique_ptr<DtlsTransport> dtls;
  LinkEnd* link = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DtlsState> states;
  std::string why;
  std::vector<std::string> data;

  bool waitState(DtlsState s, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, t,
                       [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  bool waitData(size_t n, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, t, [&] { return data.size() >= n; });
  }
};

void make(Side& s, Wire& w, int side, bool client, const std::string& expectFp) {
  auto end = w.end(side);
  s.link = end.get();
  auto d = DtlsTransport::create(std::move(end), client, "sha-256", expectFp);
  ASSERT_OK(d);
  s.dtls = std::move(*d);
  s.dtls->setCallbacks({
      [&s](std::string_view p) {
        std::lock_guard<std::mutex> lk(s.mu);
        s.data.emplace_back(p);
        s.cv.notify_all();
      },
      [&s](DtlsState st, const std::string& why) {
        std::lock_guard<std::mutex> lk(s.mu);
        s.states.push_back(st);
        if (!why.empty()) s.why = why;
        s.cv.notify_all();
      },
      nullptr,
  });
}

std::string ourFingerprint() {
  auto c = processCertificate();
  return c.ok() ? (*c)->fingerprint : std::string();
}

}  // namespace

TEST(Dtls, HandshakeAndDataWithinMtu) {
  Wire w;
  Side a, b;
  make(a, w, 0, true, ourFingerprint());
  make(b, w, 1, false, ourFingerprint());
  b.link->connected();
  a.link->connected();  // the client starts now
  ASSERT_TRUE(a.waitState(DtlsState::Connected, 5s)) << a.why;
  ASSERT_TRUE(b.waitState(DtlsState::Connected, 5s)) << b.why;
  EXPECT_LE(w.maxSize(), static_cast<size_t>(DtlsTransport::kMtu));
  EXPECT_TRUE(a.dtls->send("hello"));
  std::string big(1100, 'x');
  EXPECT_TRUE(b.dtls->send(big));
  ASSERT_TRUE(b.waitData(1, 2s));
  ASSERT_TRUE(a.waitData(1, 2s));
  EXPECT_EQ(b.data[0], "hello");
  EXPECT_EQ(a.data[0], big);
  // close_notify reaches the peer.
  a.dtls->close();
  EXPECT_TRUE(b.waitState(DtlsState::Closed, 2s));
  EXPECT_FALSE(a.dtls->send("late"));
  b.dtls->close();
}

TEST(Dtls, RetransmitsLostFlights) {
  Wire w;
  // The first ClientHello, the server's first flight and the client's second flight are lost.
  w.drop = [](int side, int i) {
    return (side == 0 && (i == 0 || i == 2)) || (side == 1 && i == 0);
  };
  Side a, b;
  make(a, w, 0, true, ourFingerprint());
  make(b, w, 1, false, ourFingerprint());
  b.link->connected();
  a.link->connected();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.waitState(DtlsState::Connected, 15s)) << a.why;
  ASSERT_TRUE(b.waitState(DtlsState::Connected, 15s)) << b.why;
  EXPECT_GE(w.dropped(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);  // at least one retransmission timer ran
  EXPECT_TRUE(a.dtls->send("after loss"));
  ASSERT_TRUE(b.waitData(1, 2s));
  a.dtls->close();
  b.dtls->close();
}

TEST(Dtls, FingerprintMismatchFails) {
  for (bool clientChecksWrong : {true, false}) {
    Wire w;
    std::string wrong = ourFingerprint();
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    Side a, b;
    make(a, w, 0, true, clientChecksWrong ? wrong : ourFingerprint());
    make(b, w, 1, false, clientChecksWrong ? ourFingerprint() : wrong);
    b.link->connected();
    a.link->connected();
    Side& checker = clientChecksWrong ? a : b;
    ASSERT_TRUE(checker.waitState(DtlsState::Failed, 5s)) << clientChecksWrong;
    EXPECT_NE(checker.why.find("otisak"), std::string::npos) << checker.why;
    EXPECT_FALSE(checker.waitState(DtlsState::Connected, 200ms));
    EXPECT_FALSE(checker.dtls->send("x"));
    a.dtls->close();
    b.dtls->close();
  }
}

TEST(Dtls, ClientWaitsForThePath) {
  Wire w;
  Side a, b;
  make(a, w, 0, true, ourFingerprint());
  make(b, w, 1, false, ourFingerprint());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a.states.empty());  // no ClientHello before the path is up
  b.link->connected();
  a.link->connected();
  ASSERT_TRUE(a.waitState(DtlsState::Connected, 5s)) << a.why;
  a.dtls->close();
  b.dtls->close();
}

// The handshake's time-out reaches the layer above on the transport's timer
// thread, and the owner destroys the transport right there. Nothing may
// touch the transport after that callback: under AddressSanitizer a timer
// that locks the destroyed transport's mutex again shows here.
TEST(Dtls, MayBeDestroyedByItsOwnHandshakeTimeout) {
  for (bool client : {true, false}) {
    Wire w;
    w.drop = [](int side, int) { return side == 0; };  // nothing of ours arrives
    auto end = w.end(0);
    LinkEnd* link = end.get();
    auto d = DtlsTransport::create(std::move(end), client, "sha-256", ourFingerprint(), 200ms);
    ASSERT_OK(d);
    std::unique_ptr<DtlsTransport> dtls = std::move(*d);
    std::promise<std::string> failed;
    auto f = failed.get_future();
    dtls->setCallbacks({
        nullptr,
        [&](DtlsState s, const std::string& why) {
          if (s != DtlsState::Failed) return;
          dtls.reset();  // on the timer's thread, inside its callback
          failed.set_value(why);
        },
        nullptr,
    });
    link->connected();
    // A server's handshake begins with the peer's ClientHello.
    Side peer;
    if (!client) {
      make(peer, w, 1, true, ourFingerprint());
      peer.link->connected();
    }
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "no time-out, client " << client;
    EXPECT_NE(f.get().find("na vrijeme"), std::string::npos);
    EXPECT_FALSE(dtls);
    waitForReaper();  // the timer's thread ended and was joined
    if (peer.dtls) peer.dtls->close();
  }
}

TEST(Dtls, UnknownFingerprintAlgorithmIsAnError) {
  Wire w;
  auto d = DtlsTransport::create(w.end(0), true, "md5", "00:11");
  EXPECT_FALSE(d.ok());
}
