// The peer connection without a browser: descriptions, gathering, close,
// and the last reference dropped inside one of its own events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/thread.h"
#include "support/expect_ok.h"
#include "webrtc/browser_offer.h"
#include "webrtc/peer_connection.h"

using namespace zevrin;
using namespace zevrin::webrtc;
using namespace std::chrono_literals;

using zevrin::testing::kOffer;

namespace {}  // namespace

// Walks one connection through its states with no peer answering, so it gathers candidates but
// never selects a pair.
TEST(PeerConnection, LifecycleWithoutPeer) {
  Config cfg;
  cfg.hostAddresses = {"127.0.0.1"};
  auto pc = newPeerConnection(cfg);
  ASSERT_OK(pc);
  EXPECT_EQ((*pc)->state(), PeerState::New);
  // There is nothing to answer until a remote description has been accepted.
  EXPECT_FALSE((*pc)->createAnswer().ok());
  // A refused description must leave the connection usable, since the valid offer is given to the
  // same object next.
  EXPECT_FALSE((*pc)->setRemoteDescription("v=0\r\n").ok());
  ASSERT_OK((*pc)->setRemoteDescription(kOffer));
  auto a = (*pc)->createAnswer();
  ASSERT_OK(a);
  EXPECT_OK((*pc)->setLocalDescription(a.value()));
  EXPECT_TRUE((*pc)->waitGatheringComplete(std::chrono::seconds(5)));
  // Read after gathering has finished, because the candidates and the end mark are expected in the
  // text.
  std::string d = (*pc)->localDescription();
  EXPECT_NE(d.find("a=candidate:"), std::string::npos) << d;
  EXPECT_NE(d.find("127.0.0.1"), std::string::npos) << d;
  EXPECT_NE(d.find("a=end-of-candidates"), std::string::npos);
  EXPECT_FALSE((*pc)->selectedPair());
  (*pc)->close();
  (*pc)->close();
  EXPECT_EQ((*pc)->state(), PeerState::Closed);
  EXPECT_STREQ(stateName(PeerState::Disconnected), "disconnected");
}

TEST(PeerConnection, BadIceServersAreSkipped) {
  Config cfg;
  // One server entry with three bad URLs: no host, an unclosed bracket and an unknown scheme.
  // Creation must succeed in spite of them.
  cfg.iceServers = {{{"stun:", "turn:[::1", "bogus:x"}, "u", "p"}};
  auto pc = newPeerConnection(cfg);
  ASSERT_OK(pc);
  (*pc)->close();
}

TEST(PeerConnection, LastReferenceDroppedInItsOwnEvent) {
  for (int round = 0; round < 3; ++round) {
    Config cfg;
    cfg.hostAddresses = {"127.0.0.1"};
    auto r = newPeerConnection(cfg);
    ASSERT_OK(r);
    auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(*r);
    // Replaces the result's pointer with an empty one; otherwise r would hold a reference to the
    // end of the round and the one in holder would not be the last.
    r = Result<std::shared_ptr<PeerConnection>>(std::shared_ptr<PeerConnection>());
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::weak_ptr<PeerConnection> weak = *holder;
    (*holder)->onStateChange([holder, done](PeerState s) {
      // The body must run once: it empties holder and fulfils the promise, and neither could be
      // done a second time.
      if (s != PeerState::Closed) return;
      (*holder)->close();  // from inside the event: no deadlock
      holder->reset();     // the last reference goes here, on the event thread
      done->set_value();
    });
    ASSERT_OK((*holder)->setRemoteDescription(kOffer));
    // Closes from another thread, with a reference of its own, and waits for that thread to end.
    std::thread([p = *holder] { p->close(); }).join();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    // The promise is set inside the event, so the object may go slightly later; this allows up to
    // 100 times 10 ms.
    for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
  }
  waitForReaper();  // the queues' own threads, handed over by their last events, are joined
}

TEST(PeerConnection, CloseBeforeOffer) {
  auto r = newPeerConnection({});
  ASSERT_OK(r);
  (*r)->close();
  EXPECT_EQ((*r)->state(), PeerState::Closed);
  // After close an offer is refused, the wait for gathering reports false and the description is
  // empty.
  EXPECT_FALSE((*r)->setRemoteDescription(kOffer).ok());
  EXPECT_FALSE((*r)->waitGatheringComplete(10ms));
  EXPECT_EQ((*r)->localDescription(), "");
}
