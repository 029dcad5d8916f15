// Two SCTP associations back to back in memory: `a` plays the browser (it
// opens channels with DATA_CHANNEL_OPEN), `b` is the agent's side.
#include "webrtc/internal/sctp_association.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "webrtc/internal/datachannel_impl.h"
#include "webrtc/internal/event_queue.h"
#include "webrtc/internal/sctp_dcep.h"

namespace zevrin::webrtc {
namespace {

using namespace std::chrono_literals;

// The message size limit given to both associations: a message of exactly this size passes and one
// byte more is refused.
constexpr size_t kMax = 262144;
constexpr size_t kPiece = 61444;

using testsupport::waitFor;

// Reads two bytes, most significant first; the caller makes sure both lie inside s. The casts to
// uint8_t keep bytes above 0x7f from being sign-extended: EA 60 gives 60000.
uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t{be16(s, at)} << 16) | be16(s, at + 2);
}

struct DataChunk {
  uint16_t stream;
  uint32_t ppid;
  bool unordered;
};

// The DATA chunks of one SCTP packet.
std::vector<DataChunk> dataChunks(std::string_view pkt) {
  std::vector<DataChunk> out;
  // Skips the common header of an SCTP packet; the chunks follow it.
  size_t off = 12;
  while (off + 4 <= pkt.size()) {
    uint8_t type = static_cast<uint8_t>(pkt[off]);
    uint8_t flags = static_cast<uint8_t>(pkt[off + 1]);
    uint16_t len = be16(pkt, off + 2);
    // Stops at a chunk that claims to be shorter than its own header or to run past the packet. A
    // length of zero would otherwise keep the loop in the same place for good.
    if (len < 4 || off + len > pkt.size()) break;
    // Type 0 is DATA, whose header takes 16 bytes: the stream number is at offset 8, the payload
    // protocol at 12, and flag 0x04 marks it unordered.
    if (type == 0 && len >= 16)
      out.push_back({be16(pkt, off + 8), be32(pkt, off + 12), (flags & 0x04) != 0});
    // Chunks are padded to a multiple of four bytes and the padding is not in the length: 17 moves
    // on by 20.
    off += (len + 3u) & ~3u;
  }
  return out;
}

// One direction of the wire. Packets can be held back (a stalled path),
// dropped by a filter and looked at.
class Link {
 public:
  // Takes the same lock as delivery, so once setTarget(nullptr) has returned, no packet is on its
  // way into the old target through this link.
  void setTarget(SctpAssociation* t) {
    std::lock_guard<std::mutex> lk(mu_);
    target_ = t;
  }
  // The order is count, tap, drop filter, hold, deliver, so the counters and the tap also see
  // packets that are then dropped or held back. Delivery happens under the lock, which keeps
  // packets in order and the target in place.
  void send(std::string_view p) {
    std::lock_guard<std::mutex> lk(mu_);
    count_++;
    maxSize_ = std::max(maxSize_, p.size());
    if (tap_) tap_(p);
    if (drop_ && drop_(p)) return;
    if (hold_) {
      // Stores a copy, because the view is only good for the length of this call.
      held_.emplace_back(p);
      return;
    }
    if (target_) target_->receiveFromBelow(p);
  }
  // Releasing delivers the held packets oldest first and keeps the lock throughout, so a packet
  // sent meanwhile cannot overtake them.
  void hold(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = on;
    if (on) return;
    for (auto& p : held_) {
      if (target_) target_->receiveFromBelow(p);
    }
    held_.clear();
  }
  // fn runs with mu_ held and must not call back into the same Link; the mutex is not recursive.
  void onPacket(std::function<void(std::string_view)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    tap_ = std::move(fn);
  }
  // A packet for which fn returns true is lost, as on a bad path. An empty function turns the
  // filter off, and the same rule about the lock applies.
  void dropIf(std::function<bool(std::string_view)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    drop_ = std::move(fn);
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
  }
  size_t maxSize() {
    std::lock_guard<std::mutex> lk(mu_);
    return maxSize_;
  }

 private:
  std::mutex mu_;
  SctpAssociation* target_ = nullptr;
  bool hold_ = false;
  std::deque<std::string> held_;
  std::function<void(std::string_view)> tap_;
  std::function<bool(std::string_view)> drop_;
  size_t count_ = 0;
  size_t maxSize_ = 0;
};

// Messages that arrived on a channel. The handlers share the state, so they
// may still run after the Inbox is gone (close events at tear-down).
class Inbox {
 public:
  // Replaces the channel's message and close handlers, so a message that arrives before attach is
  // not recorded. Tests attach before they send.
  void attach(DataChannel& ch) {
    ch.onMessage([s = s_](std::string_view d, bool binary) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->msgs.emplace_back(std::string(d), binary);
    });
    ch.onClose([s = s_] { s->closes++; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->msgs.size();
  }
  bool waitCount(size_t n) {
    return waitFor([&] { return size() >= n; });
  }
  // Returns a copy, so the caller can compare at leisure while more messages arrive.
  std::vector<std::pair<std::string, bool>> msgs() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->msgs;
  }
  int closes() const { return s_->closes.load(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> msgs;
    std::atomic<int> closes{0};
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Makes n bytes that depend only on the seed, so the receiving side can build the expected content
// again instead of keeping it. The arithmetic wraps at 32 bits and the top byte of each step is
// used: seed 0 starts with x = 1, steps to 1103527590, and gives 0x41 first.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Writes the message number over the first four bytes, highest byte first, so number 258 starts 00
// 00 01 02 and a lost or swapped message is noticed. n must be at least 4.
std::string numbered(uint32_t i, size_t n) {
  std::string s = pattern(n, i);
  for (int k = 0; k < 4; k++) s[k] = static_cast<char>(i >> (24 - 8 * k));
  return s;
}

dcep::OpenParams params(std::string label) {
  dcep::OpenParams p;
  p.label = std::move(label);
  return p;
}

// Joins two associations through two links: what a sends goes through toB into b, and the reverse
// through toA. Each side has its own event queue. The associations are created but not started, so
// a test can install taps or send early packets first; most call startBoth and then openPair.
class SctpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    SctpAssociation::Callbacks ca;
    ca.sendDown = [this](std::string_view p) { toB.send(p); };
    ca.onClosed = [this] { aClosed++; };
    SctpAssociation::Callbacks cb;
    cb.sendDown = [this](std::string_view p) { toA.send(p); };
    cb.onChannel = [this](std::shared_ptr<DataChannel> ch) {
      // Set inside the announcement, before the channel is stored and becomes visible to the test.
      ch->onOpen([this] { bOpens++; });
      std::lock_guard<std::mutex> lk(mu);
      bChannels.push_back(std::move(ch));
    };
    cb.onClosed = [this] { bClosed++; };
    auto ra = newSctpAssociation(5000, 5000, kMax, ca, qa);
    auto rb = newSctpAssociation(5000, 5000, kMax, cb, qb);
    ASSERT_OK(ra);
    ASSERT_OK(rb);
    a = std::move(*ra);
    b = std::move(*rb);
    // Done before a test can start either side, so no packet is lost for want of a target.
    toB.setTarget(b.get());
    toA.setTarget(a.get());
  }

  void TearDown() override {
    // Both are checked because a test may already have destroyed one, or SetUp may have failed
    // before creating them.
    if (a) a->close();
    if (b) b->close();
    // The links hold plain pointers, so these are cleared before the associations they point to
    // are destroyed.
    toA.setTarget(nullptr);
    toB.setTarget(nullptr);
    a.reset();
    b.reset();
  }

  void startBoth() {
    ASSERT_OK(a->start());
    ASSERT_OK(b->start());
  }

  // Waits until the closures queued on q so far have run.
  static void drain(EventQueue& q) {
    // The flag is shared with the closure, so the closure can still write to it if the wait below
    // has given up first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    q.post([done] { *done = true; });
    waitFor([&] { return done->load(); });
  }

  size_t bCount() {
    std::lock_guard<std::mutex> lk(mu);
    return bChannels.size();
  }

  // Opens a channel from a; returns both ends once both are open.
  std::pair<std::shared_ptr<DataChannelImpl>, std::shared_ptr<DataChannel>> openPair(
      const dcep::OpenParams& p) {
    // The new channel is recognised by the list growing past this count and is then taken from its
    // end, so channels must be opened one after another, not from several threads.
    size_t before = bCount();
    std::shared_ptr<DataChannelImpl> mine;
    EXPECT_TRUE(waitFor([&] {
      // Opening can fail while the two sides are still connecting, so it is tried again until it
      // succeeds or the wait runs out.
      auto r = openSctpChannel(*a, p);
      if (r.ok()) mine = *r;
      return r.ok();
    }));
    if (!mine) return {};
    EXPECT_TRUE(
        waitFor([&] { return bCount() > before && mine->readyState() == ChannelState::Open; }));
    std::lock_guard<std::mutex> lk(mu);
    // If b never announced the channel, an empty pointer is returned. The last entry would belong
    // to an earlier channel and the caller would go on with the wrong one.
    if (bChannels.size() <= before) return {mine, nullptr};
    return {mine, bChannels.back()};
  }

  // The queues and links are declared before the associations, so they are destroyed after them;
  // the associations use both.
  EventQueue qa, qb;
  Link toA, toB;
  std::unique_ptr<SctpAssociation> a, b;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> bChannels;
  std::atomic<int> bOpens{0}, aClosed{0}, bClosed{0};
};

TEST_F(SctpPair, PeerOpenedChannelIsAnnouncedOpenAndAcknowledged) {
  startBoth();
  auto p = params("ctrl");
  p.protocol = "zevrin";
  std::atomic<int> aOpens{0};
  // Opened from a's event queue, so the open event, queued there too, cannot
  // run before the handler is set.
  auto openOnQueue = [&] {
    auto opened = std::make_shared<std::promise<std::shared_ptr<DataChannelImpl>>>();
    auto f = opened->get_future();
    qa.post([&, opened] {
      auto r = openSctpChannel(*a, p);
      if (r.ok()) (*r)->onOpen([&] { aOpens++; });
      opened->set_value(r.ok() ? *r : nullptr);
    });
    // A null result covers both a refused open and a timeout, and the caller below tries again on
    // it.
    return testsupport::getWithin(f, "the channel opened on a's queue").value_or(nullptr);
  };
  std::shared_ptr<DataChannelImpl> mine;
  ASSERT_TRUE(waitFor([&] { return (mine = openOnQueue()) != nullptr; }));
  ASSERT_TRUE(waitFor([&] { return bCount() == 1; }));
  auto theirs = bChannels[0];
  EXPECT_EQ(theirs->label(), "ctrl");
  EXPECT_EQ(std::dynamic_pointer_cast<DataChannelImpl>(theirs)->protocol(), "zevrin");
  EXPECT_EQ(theirs->readyState(), ChannelState::Open);
  EXPECT_TRUE(waitFor([&] { return bOpens == 1; }));
  // The opener's channel opens when the ACK arrives.
  EXPECT_TRUE(waitFor([&] { return aOpens == 1; }));
  EXPECT_EQ(mine->readyState(), ChannelState::Open);
  // Packets stay within the path MTU.
  EXPECT_LE(toA.maxSize(), 1200u);
  // Both directions are checked, as each side decides the size of its own packets.
  EXPECT_LE(toB.maxSize(), 1200u);
}

TEST_F(SctpPair, ChannelParametersOfTheOpenAreKept) {
  startBoth();
  struct Case {
    const char* label;
    bool ordered;
    dcep::Reliability rel;
    uint32_t param;
    uint16_t priority;
  };
  // A parameter of 0 is meaningful with Rexmit: it means no retransmission at all, and must not be
  // read back as a reliable channel.
  const Case cases[] = {
      {"reliable", true, dcep::Reliability::Reliable, 0, 256},
      {"unordered", false, dcep::Reliability::Reliable, 0, 128},
      {"rexmit", true, dcep::Reliability::Rexmit, 0, 512},
      {"rexmit-unordered", false, dcep::Reliability::Rexmit, 5, 256},
      {"timed", false, dcep::Reliability::Timed, 1500, 1024},
  };
  for (const Case& c : cases) {
    auto p = params(c.label);
    p.ordered = c.ordered;
    p.reliability = c.rel;
    p.reliabilityParam = c.param;
    p.priority = c.priority;
    auto [mine, theirs] = openPair(p);
    ASSERT_TRUE(theirs) << c.label;
    auto impl = std::dynamic_pointer_cast<DataChannelImpl>(theirs);
    EXPECT_EQ(impl->label(), c.label);
    EXPECT_EQ(impl->params().ordered, c.ordered) << c.label;
    EXPECT_EQ(impl->params().reliability, c.rel) << c.label;
    EXPECT_EQ(impl->params().reliabilityParam, c.param) << c.label;
    EXPECT_EQ(impl->params().priority, c.priority) << c.label;
    // Both ends must name the same stream, since that number is all that ties a message to its
    // channel.
    EXPECT_EQ(impl->stream(), mine->stream());
  }
}

TEST_F(SctpPair, MessagesOfEveryKindArriveIntactBothWays) {
  startBoth();
  auto [mine, theirs] = openPair(params("ctrl"));
  ASSERT_TRUE(theirs);
  Inbox atA, atB;
  atA.attach(*mine);
  atB.attach(*theirs);
  // The odd ones matter: the second starts with a zero byte and needs its explicit length of 4,
  // the empty ones must still arrive as one message each and keep their kind, and two are exactly
  // at the size limit.
  const std::vector<std::pair<std::string, bool>> msgs = {
      {"{\"t\":\"info\"}", false},
      {std::string("\0\1\2\3", 4), true},
      {"", false},
      {"", true},
      {"šđčćž", false},
      {pattern(kMax, 1), true},
      {std::string(kMax, 'x'), false},
      {pattern(kPiece, 2), true},
  };
  for (auto& [d, binary] : msgs) {
    ASSERT_OK(binary ? mine->sendBinary(d) : mine->sendText(d));
    // Sends the other way between the first direction's messages, so both directions carry data at
    // once.
    ASSERT_OK(binary ? theirs->sendBinary(d) : theirs->sendText(d));
  }
  ASSERT_TRUE(atA.waitCount(msgs.size()));
  ASSERT_TRUE(atB.waitCount(msgs.size()));
  // The comparison covers order, content and the text or binary flag together.
  EXPECT_TRUE(atB.msgs() == msgs);
  EXPECT_TRUE(atA.msgs() == msgs);
}

TEST_F(SctpPair, LargeMessagesOnSeveralChannelsAtOnceAreReassembledPerChannel) {
  startBoth();
  // Three channels with six messages of nearly the full size each, sent from three threads, so the
  // pieces of different messages can mix on the wire.
  constexpr int kChannels = 3, kEach = 6;
  std::vector<std::shared_ptr<DataChannel>> senders;
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (int i = 0; i < kChannels; i++) {
    auto [mine, theirs] = openPair(params("c" + std::to_string(i)));
    ASSERT_TRUE(theirs);
    inboxes.push_back(std::make_unique<Inbox>());
    inboxes.back()->attach(*mine);
    senders.push_back(theirs);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kChannels; i++) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; k++)
        EXPECT_OK(senders[i]->sendBinary(pattern(kMax - k, i * 100 + k)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChannels; i++) {
    ASSERT_TRUE(inboxes[i]->waitCount(kEach));
    auto got = inboxes[i]->msgs();
    for (int k = 0; k < kEach; k++) {
      // Length and seed differ from message to message: message 5 of channel 2 has 262,139 bytes
      // and seed 205. A piece put into the wrong message therefore shows.
      EXPECT_TRUE(got[k].first == pattern(kMax - k, i * 100 + k))
          << "channel " << i << " message " << k;
    }
  }
}

TEST_F(SctpPair, MessageOverTheLimitIsRefused) {
  startBoth();
  auto [mine, theirs] = openPair(params("file"));
  ASSERT_TRUE(theirs);
  Inbox atA;
  atA.attach(*mine);
  // One byte over the limit. The refused message must not count in the buffered amount and must
  // not spoil the channel, which then carries a message of exactly the limit.
  EXPECT_FALSE(theirs->sendBinary(std::string(kMax + 1, 'a')).ok());
  EXPECT_FALSE(theirs->sendText(std::string(kMax + 1, 'a')).ok());
  EXPECT_EQ(theirs->bufferedAmount(), 0u);
  ASSERT_OK(theirs->sendBinary(std::string(kMax, 'b')));
  ASSERT_TRUE(atA.waitCount(1));
  // Leaves time for a message that should not have been sent to turn up before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  auto got = atA.msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first == std::string(kMax, 'b'));
}

TEST_F(SctpPair, UnorderedChannelSendsUnorderedDataAndOrderedControl) {
  startBoth();
  struct Seen {
    std::mutex mu;
    std::vector<DataChunk> chunks;
  };
  auto seen = std::make_shared<Seen>();  // the tap outlives this body
  // Watches what b sends, and is set before the channels are opened so that their acknowledgements
  // are seen too.
  toA.onPacket([seen](std::string_view p) {
    std::lock_guard<std::mutex> lk(seen->mu);
    for (auto& c : dataChunks(p)) seen->chunks.push_back(c);
  });
  auto pu = params("unordered");
  pu.ordered = false;
  auto [mu1, tu] = openPair(pu);
  auto [mo, to] = openPair(params("ordered"));
  ASSERT_TRUE(tu && to);
  Inbox atU, atO;
  atU.attach(*mu1);
  atO.attach(*mo);
  for (int i = 0; i < 5; i++) {
    // 3,000 bytes do not fit in one packet of at most 1,200, so each of these messages takes
    // several chunks; "hello" takes one.
    ASSERT_OK(tu->sendBinary(pattern(3000, i)));
    ASSERT_OK(to->sendText("hello"));
  }
  ASSERT_TRUE(atU.waitCount(5));
  ASSERT_TRUE(atO.waitCount(5));
  uint16_t su = mu1->stream(), so = mo->stream();
  std::lock_guard<std::mutex> lk(seen->mu);
  int unorderedData = 0, orderedData = 0, acks = 0;
  for (auto& c : seen->chunks) {
    // The control check comes first, because the acknowledgement travels on the channel's own
    // stream and would otherwise be counted as that channel's data.
    if (c.ppid == dcep::kPpidControl) {
      EXPECT_FALSE(c.unordered) << "DATA_CHANNEL_ACK must go ordered";
      acks++;
    } else if (c.stream == su) {
      EXPECT_TRUE(c.unordered);
      unorderedData++;
    } else if (c.stream == so) {
      EXPECT_FALSE(c.unordered);
      orderedData++;
    }
  }
  // One acknowledgement for each of the two channels. The unordered messages are split, so their
  // chunk count only has a lower bound, while the five short ordered ones give exactly five.
  EXPECT_EQ(acks, 2);
  EXPECT_GE(unorderedData, 5);
  EXPECT_EQ(orderedData, 5);
}

TEST_F(SctpPair, PartialReliabilityGivesUpOnALostMessageAndReliableDoesNot) {
  startBoth();
  struct Case {
    const char* label;
    dcep::Reliability rel;
    bool expectLost;
  };
  // The same loss is produced on both channels. With zero retransmissions one message is gone for
  // good; the reliable channel has to send it again.
  for (const Case& c : {Case{"rexmit0", dcep::Reliability::Rexmit, true},
                        Case{"reliable", dcep::Reliability::Reliable, false}}) {
    auto p = params(c.label);
    p.reliability = c.rel;
    p.reliabilityParam = 0;
    auto [mine, theirs] = openPair(p);
    ASSERT_TRUE(theirs);
    Inbox atA;
    atA.attach(*mine);
    uint16_t sid = mine->stream();
    // Drops the first packet that carries a binary message of this channel.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    toA.dropIf([dropped, sid](std::string_view pkt) {
      if (*dropped) return false;
      for (auto& d : dataChunks(pkt)) {
        // exchange returns the old value, so only the first matching packet gives true here and is
        // dropped; the retransmission gets through.
        if (d.stream == sid && d.ppid == dcep::kPpidBinary) return !dropped->exchange(true);
      }
      return false;
    });
    constexpr uint32_t kCount = 20;
    // At 1,000 bytes two messages do not fit in a 1,200-byte packet, so the dropped packet costs
    // exactly message 0.
    for (uint32_t i = 0; i < kCount; i++) ASSERT_OK(theirs->sendBinary(numbered(i, 1000)));
    size_t want = c.expectLost ? kCount - 1 : kCount;
    ASSERT_TRUE(atA.waitCount(want)) << c.label << ": got " << atA.size();
    // Waits a little longer, so that a lost message that still arrived, or a duplicate, would
    // change the count.
    std::this_thread::sleep_for(100ms);
    auto got = atA.msgs();
    EXPECT_TRUE(*dropped);
    ASSERT_EQ(got.size(), want) << c.label;
    for (size_t k = 0; k < got.size(); k++) {
      // With message 0 lost, the first one received is number 1, so the expected numbers are
      // shifted by one.
      uint32_t expect = static_cast<uint32_t>(c.expectLost ? k + 1 : k);
      EXPECT_TRUE(got[k].first == numbered(expect, 1000)) << c.label << " #" << k;
    }
    // The filter looks for this round's stream and flag, so it is removed before the next channel
    // is opened.
    toA.dropIf(nullptr);
  }
}

TEST_F(SctpPair, BufferedAmountIsExactAndTheLowEventFiresOnCrossing) {
  startBoth();
  auto [mine, theirs] = openPair(params("file"));
  ASSERT_TRUE(theirs);
  Inbox atA;
  atA.attach(*mine);
  constexpr uint64_t kThreshold = 262144;
  theirs->setBufferedAmountLowThreshold(kThreshold);
  std::atomic<int> lows{0};
  std::atomic<uint64_t> atLow{0};
  // The handler refers to local variables, so it has to be taken off again before the test
  // returns.
  theirs->onBufferedAmountLow([&] {
    atLow = theirs->bufferedAmount();
    lows++;
  });

  // A stalled path: the stack's buffer fills, then each message stays whole
  // in the channel's queue; what the stack holds counts as much as that.
  toA.hold(true);
  constexpr int kBurst = 40;
  uint64_t prev = 0;
  int queuedSteps = 0;
  for (int i = 0; i < kBurst; i++) {
    ASSERT_OK(theirs->sendBinary(numbered(i, kPiece)));
    uint64_t now = theirs->bufferedAmount();
    // The first message only sets prev. After it each send must add exactly 61,444 bytes, 61,444
    // to 122,888 and so on, which gives 39 checked steps for 40 messages.
    if (prev > 0) {
      EXPECT_EQ(now, prev + kPiece) << "message " << i;
      queuedSteps++;
    }
    prev = now;
  }
  const uint64_t total = uint64_t{kBurst} * kPiece;
  uint64_t held = theirs->bufferedAmount();
  EXPECT_EQ(queuedSteps, kBurst - 1);
  EXPECT_EQ(held, total);  // nothing was acknowledged
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(theirs->bufferedAmount(), held);
  // The amount has only risen so far; being above the threshold is not enough, it has to fall to
  // it.
  EXPECT_EQ(lows, 0);

  toA.hold(false);
  ASSERT_TRUE(atA.waitCount(kBurst));
  ASSERT_TRUE(waitFor([&] { return lows >= 1; }));
  std::this_thread::sleep_for(50ms);
  // 2,457,760 bytes drain to zero and pass 262,144 once, so one event is expected, however many
  // acknowledgements it took.
  EXPECT_EQ(lows, 1);
  // The handler must already see the lowered amount, or a sender that refills from it would decide
  // on an old figure.
  EXPECT_LE(atLow.load(), kThreshold);
  EXPECT_EQ(theirs->bufferedAmount(), 0u);
  auto got = atA.msgs();
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE(got[i].first == numbered(i, kPiece)) << i;

  // A threshold above everything queued is never crossed from above.
  theirs->setBufferedAmountLowThreshold(100u << 20);
  toA.hold(true);
  for (int i = 0; i < kBurst; i++) ASSERT_OK(theirs->sendBinary(numbered(i, kPiece)));
  EXPECT_GT(theirs->bufferedAmount(), 0u);
  toA.hold(false);
  // The Inbox still holds the first burst, so both bursts are counted.
  ASSERT_TRUE(atA.waitCount(2 * kBurst));
  ASSERT_TRUE(waitFor([&] { return theirs->bufferedAmount() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lows, 1);
  theirs->onBufferedAmountLow(nullptr);
  // Taking the handler off does not stop a call already queued; waiting for the queue makes sure
  // none uses the locals after they are gone.
  drain(qb);
}

// The streamer stops capturing while more than 524,288 bytes wait on its
// channel: on a path that takes nothing, that must be what the technician
// waits for, not that plus whatever the stack's own send buffer took.
TEST_F(SctpPair, SlowLinkFigureIsWhatWaitsWhateverTheStackTook) {
  startBoth();
  constexpr uint64_t kSlowLink = 524288;
  // Small, medium and largest messages, because how much the stack takes at once may depend on
  // their size.
  for (size_t size : {size_t{4000}, kPiece, kMax}) {
    SCOPED_TRACE("messages of " + std::to_string(size) + " B");
    auto [mine, theirs] = openPair(params("screen"));
    ASSERT_TRUE(theirs);
    Inbox atA;
    atA.attach(*mine);
    toA.hold(true);
    uint64_t accepted = 0;
    int sent = 0;
    // Sends until the amount passes the limit. The second condition stops at 8 MiB, so the loop
    // ends even if the reported amount did not rise.
    while (theirs->bufferedAmount() <= kSlowLink && accepted < (8u << 20)) {
      ASSERT_OK(theirs->sendBinary(numbered(sent++, size)));
      accepted += size;
    }
    EXPECT_EQ(theirs->bufferedAmount(), accepted);
    // At most one message goes past the limit. 4,000-byte messages stop at 528,000; with
    // 262,144-byte ones two make exactly 524,288, which is not above the limit, so a third goes
    // and 786,432 just meets the bound.
    EXPECT_LE(accepted, kSlowLink + size);
    // Once the path moves, the acknowledgements take it all off again.
    toA.hold(false);
    ASSERT_TRUE(atA.waitCount(sent)) << "got " << atA.size() << " of " << sent;
    EXPECT_TRUE(waitFor([&] { return theirs->bufferedAmount() == 0; }))
        << theirs->bufferedAmount() << " B still counted";
    theirs->close();
    // The old channel has to be gone before the next size opens one with the same label.
    ASSERT_TRUE(waitFor([&] { return mine->readyState() == ChannelState::Closed; }));
  }
}

TEST_F(SctpPair, LowEventHandlerCanRefillTheChannel) {
  startBoth();
  auto [mine, theirs] = openPair(params("file"));
  ASSERT_TRUE(theirs);
  Inbox atA;
  atA.attach(*mine);
  // The download pattern: keep about 1 MiB queued, refill at the low event.
  constexpr int kTotal = 120;
  // fill is called by the test's thread and by the low event, so sent and the sending order need a
  // lock.
  std::mutex fillMu;
  int sent = 0;
  auto fill = [&] {
    std::lock_guard<std::mutex> lk(fillMu);
    // If nothing drained, 17 messages would make 1,044,548 bytes, still under 1,048,576, so an
    // 18th would go and filling would stop at 1,105,992.
    while (sent < kTotal && theirs->bufferedAmount() < (1u << 20)) {
      ASSERT_OK(theirs->sendBinary(numbered(sent, kPiece)));
      sent++;
    }
  };
  theirs->setBufferedAmountLowThreshold(262144);
  // Set before the first fill, so the first fall below the threshold already finds the handler;
  // without that event nothing would send the rest.
  theirs->onBufferedAmountLow(fill);
  fill();
  ASSERT_TRUE(atA.waitCount(kTotal)) << "got " << atA.size();
  auto got = atA.msgs();
  // fill lives on this stack, so the handler is removed and b's queue emptied before the function
  // ends.
  theirs->onBufferedAmountLow(nullptr);
  drain(qb);
  for (int i = 0; i < kTotal; i++) ASSERT_TRUE(got[i].first == numbered(i, kPiece)) << i;
}

TEST_F(SctpPair, ClosingAChannelResetsTheStreamOnBothSides) {
  startBoth();
  // Two rounds on the same association, so the second also shows that the first left nothing
  // behind.
  for (bool closerIsAgent : {true, false}) {
    SCOPED_TRACE(closerIsAgent ? "agent closes" : "browser closes");
    auto [mine, theirs] = openPair(params("screen"));
    ASSERT_TRUE(theirs);
    Inbox atA, atB;
    atA.attach(*mine);
    atB.attach(*theirs);
    // Messages queued before the close still arrive before it.
    for (int i = 0; i < 10; i++) ASSERT_OK(theirs->sendBinary(numbered(i, kPiece)));
    // The agent closes straight after queueing, so the ten messages must be delivered ahead of the
    // reset. The browser's round waits for them first, and the count below is then the same in
    // both.
    if (closerIsAgent) {
      theirs->close();
    } else {
      ASSERT_TRUE(atA.waitCount(10));
      mine->close();
    }
    ASSERT_TRUE(waitFor([&] { return atA.closes() == 1 && atB.closes() == 1; }));
    EXPECT_EQ(mine->readyState(), ChannelState::Closed);
    EXPECT_EQ(theirs->readyState(), ChannelState::Closed);
    EXPECT_EQ(atA.size(), 10u);
    EXPECT_FALSE(theirs->sendText("late").ok());
    EXPECT_FALSE(mine->sendText("late").ok());
    // Gives a second close event time to show up; each side must get exactly one.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(atA.closes(), 1);
    EXPECT_EQ(atB.closes(), 1);
    // The stream is free again on both sides.
    auto [again, againTheirs] = openPair(params("screen"));
    ASSERT_TRUE(againTheirs);
    // The stream number is used again only if the reset has completed, so equal numbers show that
    // it was really freed.
    EXPECT_EQ(again->stream(), mine->stream());
    Inbox atB2;
    atB2.attach(*againTheirs);
    // A message on the reused stream shows that sequence numbers started afresh on both sides.
    ASSERT_OK(again->sendText("again"));
    ASSERT_TRUE(atB2.waitCount(1));
    again->close();
    ASSERT_TRUE(waitFor([&] { return againTheirs->readyState() == ChannelState::Closed; }));
  }
}

TEST_F(SctpPair, ClosingTheAssociationClosesEveryChannelOnBothSides) {
  startBoth();
  auto [m1, t1] = openPair(params("ctrl"));
  auto [m2, t2] = openPair(params("screen"));
  ASSERT_TRUE(t1 && t2);
  Inbox a1, a2, b1, b2;
  a1.attach(*m1);
  a2.attach(*m2);
  b1.attach(*t1);
  b2.attach(*t2);
  // Closed from two places at once, then once more.
  std::thread other([&] { b->close(); });
  b->close();
  other.join();
  b->close();
  // Three close calls, two of them at the same time, must still give one close event for each
  // channel and one for the association.
  ASSERT_TRUE(waitFor([&] { return b1.closes() == 1 && b2.closes() == 1 && bClosed == 1; }));
  EXPECT_EQ(t1->readyState(), ChannelState::Closed);
  // Compares with the specific error, so a caller can tell a closed association from a refused
  // message.
  EXPECT_TRUE(t1->sendText("x").is(errSctpClosed()));
  // The peer hears the abort.
  ASSERT_TRUE(waitFor([&] { return a1.closes() == 1 && a2.closes() == 1 && aClosed == 1; }));
  EXPECT_EQ(m2->readyState(), ChannelState::Closed);
  // A channel outliving its association fails its sends.
  toA.setTarget(nullptr);
  b.reset();
  // t2 keeps the channel object alive, but the association behind it is gone; the send must notice
  // that and not reach for it.
  EXPECT_TRUE(t2->sendBinary("x").is(errSctpClosed()));
  t2->close();
  std::this_thread::sleep_for(20ms);
  // Closing the channel once more must not repeat the events.
  EXPECT_EQ(bClosed, 1);
  EXPECT_EQ(b2.closes(), 1);
}

// A peer that opens channels without end: labels over the bound and
// channels beyond the number that may be open are refused (no ACK, the
// stream reset, so the opener sees its channel close), closed channels are
// let go, one line is logged, and a well-behaved channel works throughout.
TEST_F(SctpPair, ChannelsThatAPeerOpensWithoutEndAreBounded) {
  // Started before the associations, so that it also catches lines logged early.
  testsupport::LogCapture log;
  startBoth();
  auto [ctrl, ctrlTheirs] = openPair(params("ctrl"));
  ASSERT_TRUE(ctrlTheirs);
  Inbox atB;
  atB.attach(*ctrlTheirs);
  size_t pings = 0;
  // atB counts all pings so far, so waiting for the raised number proves that this ping, and not
  // an earlier one, has arrived.
  auto ctrlWorks = [&] {
    ASSERT_OK(ctrl->sendText("ping " + std::to_string(pings)));
    ASSERT_TRUE(atB.waitCount(++pings));
  };
  // Opens one from a; returns it once it has opened or closed.
  auto openOne = [&](const std::string& label) {
    std::shared_ptr<DataChannelImpl> ch;
    EXPECT_TRUE(waitFor([&] {
      auto r = openSctpChannel(*a, params(label));
      if (r.ok()) ch = *r;
      return r.ok();
    }));
    if (ch) {
      EXPECT_TRUE(waitFor([&] { return ch->readyState() != ChannelState::Connecting; }));
    }
    return ch;
  };
  auto waitClosed = [&](const std::shared_ptr<DataChannelImpl>& ch) {
    return waitFor([&] { return ch->readyState() == ChannelState::Closed; });
  };

  struct Case {
    const char* what;
    size_t labelBytes;
    bool refused;
  };
  // The label bound lies between 1,024 and 1,025 bytes, so both sides of it are tried, along with
  // a very long and a short one.
  for (const Case& c :
       {Case{"65,000-byte labels", 65000, true}, Case{"1,025-byte labels", 1025, true},
        Case{"1,024-byte labels", 1024, false}, Case{"short labels", 6, false}}) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 150; i++) {
      std::string label(c.labelBytes, 'x');
      // Puts five digits at the start so the labels differ: with 6 bytes, round 7 gives "10007x".
      // The rest stays filled up to the wanted length.
      label.replace(0, std::min<size_t>(label.size(), 5), std::to_string(10000 + i).substr(0, 5));
      auto ch = openOne(label);
      ASSERT_TRUE(ch);
      if (c.refused) {
        ASSERT_TRUE(waitClosed(ch)) << "round " << i;
      } else {
        ASSERT_EQ(ch->readyState(), ChannelState::Open) << "round " << i;
        ch->close();
        ASSERT_TRUE(waitClosed(ch)) << "round " << i;
      }
      // Waits until only ctrl is left, so channels still being closed do not use up the limit on
      // open ones and change what the next round tests.
      ASSERT_TRUE(waitFor([&] { return sctpChannelCount(*b) == 1; }))
          << "round " << i << ": " << sctpChannelCount(*b) << " channels held";
    }
    ctrlWorks();
  }
  // Only the well-behaved ones were announced, ctrl among them.
  EXPECT_EQ(bCount(), 1u + 2 * 150);

  // More open at once than allowed: ctrl and 15 more stay, the rest close.
  std::vector<std::shared_ptr<DataChannelImpl>> held;
  for (int i = 0; i < 20; i++) held.push_back(openOne("many" + std::to_string(i)));
  for (size_t i = 0; i < held.size(); i++) {
    ASSERT_TRUE(held[i]);
    // The limit is 16 and ctrl takes one place, so numbers 0 to 14 stay open and 15 to 19 are
    // closed.
    if (i < 15) {
      EXPECT_EQ(held[i]->readyState(), ChannelState::Open) << i;
    } else {
      EXPECT_TRUE(waitClosed(held[i])) << i;
    }
  }
  // Refused channels must not be kept on b's side, not even as closed ones.
  EXPECT_EQ(sctpChannelCount(*b), 16u);
  ctrlWorks();
  // Closed ones make room again.
  for (auto& ch : held) ch->close();
  // Only ctrl is left, so the next open has room again.
  ASSERT_TRUE(waitFor([&] { return sctpChannelCount(*b) == 1; }));
  auto again = openOne("again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readyState(), ChannelState::Open);
  ctrlWorks();

  // Counts the log lines about refusals. There were 150 for each of the two oversized labels and 5
  // over the limit, 305 in all, yet one line is expected, so a peer cannot fill the log.
  size_t refusals = 0;
  for (const auto& m : log.messages())
    if (m.find("odbijen") != std::string::npos) refusals++;
  EXPECT_EQ(refusals, 1u) << log.text();
}

// Starts the two sides one after the other, so the first packet from a finds b created but not yet
// started.
TEST_F(SctpPair, PacketsThatArriveBeforeStartAreHeld) {
  ASSERT_OK(a->start());
  // The browser's INIT reaches the agent before the agent's side starts.
  ASSERT_TRUE(waitFor([&] { return toB.count() >= 1; }));
  // Keeps b waiting a little longer after the packet was counted, so that it has to be held and
  // not merely handled late.
  std::this_thread::sleep_for(50ms);
  ASSERT_OK(b->start());
  EXPECT_FALSE(b->start().ok());  // only once
  auto [mine, theirs] = openPair(params("ctrl"));
  ASSERT_TRUE(theirs);
  Inbox atB;
  atB.attach(*theirs);
  ASSERT_OK(mine->sendText("hi"));
  ASSERT_TRUE(atB.waitCount(1));
  // a must not have given up on the association while b was not answering.
  EXPECT_EQ(aClosed, 0);
}

}  // namespace
}  // namespace zevrin::webrtc
