// Two ICE transports on the loopback address, one told the other's
// candidates: connected, the first is closed and destroyed from inside its
// own state callback, on its glib thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/thread.h"
#include "support/expect_ok.h"
#include "webrtc/internal/ice_transport.h"

using namespace zevrin;
using namespace zevrin::webrtc;
using namespace std::chrono_literals;

namespace {

TEST(Ice, MayBeClosedAndDestroyedFromItsOwnCallback) {
  Config cfg;
  cfg.hostAddresses = {"127.0.0.1"};
  auto ra = IceTransport::create(cfg);
  auto rb = IceTransport::create(cfg);
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  std::unique_ptr<IceTransport> a = std::move(*ra), b = std::move(*rb);
  std::promise<void> gone, started;
  auto f = gone.get_future();
  std::shared_future<void> bStarted = started.get_future().share();
  a->setCallbacks({
      nullptr,
      [&, bStarted](IceState s) {
        if (s != IceState::Connected) return;
        bStarted.wait();  // this test is done with a on its own thread
        a->close();
        a.reset();  // on a's glib thread, inside its callback
        gone.set_value();
      },
  });
  b->setCallbacks({nullptr, nullptr});
  // a learns b's address from b's checks.
  ASSERT_OK(a->start(b->localUfrag(), b->localPwd(), {}));
  ASSERT_TRUE(a->waitGatheringComplete(5s));
  Error bStart = b->start(a->localUfrag(), a->localPwd(), a->localCandidates());
  started.set_value();
  ASSERT_OK(bStart);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "a never connected";
  EXPECT_FALSE(a);
  waitForReaper();  // a's thread closed its agent, freed it and was joined
  b->close();
}

}  // namespace
