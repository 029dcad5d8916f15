// The core's thread pieces: the owned thread and its reaper, the blocking
// queue, the callback slot, and the timers built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_queue.h"
#include "core/callback_slot.h"
#include "core/tasks.h"
#include "core/thread.h"

using namespace zevrin;
using namespace std::chrono_literals;

namespace {

// Waits for f within a limit. What does not come by then is taken for a
// deadlock: the test ends the process with a message, since the thread
// behind f could not be joined.
template <class T>
void mustBeReady(std::future<T>& f, std::chrono::milliseconds limit, const char* what) {
  if (f.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not happen within %lld ms (deadlock?)\n", what,
               static_cast<long long>(limit.count()));
  std::abort();
}

// ---- Thread ----

TEST(Thread, StopRequestReachesTheBodyAndJoinWaitsForIt) {
  // Stopped by stop() and by the destructor alone.
  for (bool explicitStop : {true, false}) {
    bool ended = false;  // plain: join must order the body's write before the read
    {
      Thread t([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ended = true;
      });
      EXPECT_TRUE(t.joinable());
      if (explicitStop) {
        t.stop();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(t.joinable());
        t.stop();  // idempotent
      }
    }
    EXPECT_TRUE(ended) << explicitStop;
  }
}

TEST(Thread, SeveralJoinersAllWaitForTheEnd) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> ended{false};
  Thread t([go, &ended] {
    go.wait();
    ended = true;
  });
  std::vector<std::future<bool>> joiners;
  for (int i = 0; i < 3; i++) {
    joiners.push_back(std::async(std::launch::async, [&] {
      t.join();
      return ended.load();
    }));
  }
  release.set_value();
  for (auto& j : joiners) {
    mustBeReady(j, 5s, "join");
    EXPECT_TRUE(j.get());
  }
}

TEST(Thread, KnowsItsOwnThreadFromTheBodysFirstLine) {
  struct Owner {
    Thread t;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<bool> seen;
  auto f = seen.get_future();
  std::latch assigned(1);
  owner->t = Thread([&, owner] {
    assigned.wait();  // owner->t holds this thread from here on
    seen.set_value(owner->t.isCurrent());
  });
  EXPECT_FALSE(owner->t.isCurrent());
  assigned.count_down();
  mustBeReady(f, 5s, "the body");
  EXPECT_TRUE(f.get());
  owner->t.join();
}

TEST(Thread, MoveAssignmentStopsAndJoinsTheThreadItReplaces) {
  bool firstEnded = false;
  Thread t([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    firstEnded = true;
  });
  t = Thread([] {});
  EXPECT_TRUE(firstEnded);
  t.join();
}

// The owner is destroyed on its own thread, which then goes on for a while:
// the reaper joins it once it has returned, and waitForReaper() waits for
// that. A detached thread would leave `after` unwritten (and, under
// ThreadSanitizer, unordered with the read).
TEST(Thread, DestroyedOnItsOwnThreadItIsHandedToTheReaperAndJoined) {
  struct Owner {
    Thread t;
  };
  for (int round = 0; round < 3; round++) {
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    bool after = false;
    std::promise<void> dropped;
    auto f = dropped.get_future();
    std::latch assigned(1);
    owner->t = Thread([&, keep = owner]() mutable {
      assigned.wait();
      keep.reset();  // the last reference: ~Owner runs here, on this thread
      dropped.set_value();
      std::this_thread::sleep_for(20ms);
      after = true;
    });
    owner.reset();
    assigned.count_down();
    mustBeReady(f, 5s, "the owner's destruction");
    EXPECT_TRUE(weak.expired());
    waitForReaper();
    EXPECT_TRUE(after) << round;
  }
}

// ---- BlockingQueue ----

TEST(BlockingQueue, CloseWakesEveryWaiter) {
  BlockingQueue<int> q;
  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  auto pop = std::async(std::launch::async, [&] { return q.pop().has_value(); });
  auto popUntil = std::async(std::launch::async,
                             [&] { return q.popUntil(std::chrono::steady_clock::now() + 1h); });
  auto popAll = std::async(std::launch::async, [&] { return q.popAll().size(); });
  auto push = std::async(std::launch::async, [&] { return full.push(2); });
  std::this_thread::sleep_for(20ms);  // let them all wait
  q.close();
  full.close();
  mustBeReady(pop, 5s, "pop after close");
  mustBeReady(popUntil, 5s, "popUntil after close");
  mustBeReady(popAll, 5s, "popAll after close");
  mustBeReady(push, 5s, "push to a full queue after close");
  EXPECT_FALSE(pop.get());
  EXPECT_FALSE(popUntil.get());
  EXPECT_EQ(popAll.get(), 0u);
  EXPECT_FALSE(push.get());
  EXPECT_EQ(full.pop(), 1);  // what was in stays
}

TEST(BlockingQueue, ClosedQueueHandsOutWhatIsLeftThenNothing) {
  BlockingQueue<std::unique_ptr<int>> q;
  ASSERT_TRUE(q.push(std::make_unique<int>(1)));
  ASSERT_TRUE(q.push(std::make_unique<int>(2)));
  ASSERT_TRUE(q.push(std::make_unique<int>(3)));
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.push(std::make_unique<int>(4)));
  EXPECT_FALSE(q.tryPush(std::make_unique<int>(5)));
  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  std::deque<std::unique_ptr<int>> rest;
  rest.push_back(std::make_unique<int>(9));  // emptied first
  q.popAll(rest);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(*rest[0], 2);
  EXPECT_EQ(*rest[1], 3);
  EXPECT_FALSE(q.pop());
  EXPECT_TRUE(q.popAll().empty());
}

TEST(BlockingQueue, BoundedQueueMakesPushersWaitForRoom) {
  BlockingQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(9));  // full
  auto third = std::async(std::launch::async, [&] { return q.push(3); });
  EXPECT_EQ(third.wait_for(30ms), std::future_status::timeout) << "push did not wait for room";
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(), 1);
  mustBeReady(third, 5s, "the waiting push");
  EXPECT_TRUE(third.get());
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
}

TEST(BlockingQueue, UnboundedQueueNeverMakesPushersWait) {
  BlockingQueue<int> q;
  for (int i = 0; i < 100000; i++) ASSERT_TRUE(q.tryPush(i));
  EXPECT_EQ(q.size(), 100000u);
  EXPECT_EQ(q.popAll().back(), 99999);
}

TEST(BlockingQueue, PopUntilGivesUpAtTheDeadline) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.popUntil(std::chrono::steady_clock::now() + 10ms));
  EXPECT_FALSE(q.closed());
  ASSERT_TRUE(q.push(7));
  EXPECT_EQ(q.popUntil(std::chrono::steady_clock::now() - 1s), 7);  // an item beats the deadline
}

TEST(BlockingQueue, EveryItemReachesExactlyOneConsumer) {
  constexpr int kProducers = 4, kItems = 5000;
  BlockingQueue<std::pair<int, int>> q(16);
  std::vector<std::vector<int>> got(kProducers);
  std::mutex gotMu;
  std::vector<Thread> consumers;
  for (int c = 0; c < 3; c++) {
    consumers.emplace_back([&, c] {
      for (;;) {
        std::deque<std::pair<int, int>> batch;
        if (c == 0) {
          batch = q.popAll();
        } else if (auto one = q.pop()) {
          batch.push_back(*one);
        }
        if (batch.empty()) return;  // closed and drained
        std::lock_guard<std::mutex> lk(gotMu);
        for (auto [p, i] : batch) got[p].push_back(i);
      }
    });
  }
  {
    std::vector<Thread> producers;
    for (int p = 0; p < kProducers; p++) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; i++) EXPECT_TRUE(q.push({p, i}));
      });
    }
  }  // joined here
  q.close();
  for (auto& c : consumers) c.join();
  for (int p = 0; p < kProducers; p++) {
    std::sort(got[p].begin(), got[p].end());
    ASSERT_EQ(got[p].size(), static_cast<size_t>(kItems)) << p;
    for (int i = 0; i < kItems; i++) ASSERT_EQ(got[p][i], i) << p;
  }
}

// ---- CallbackSlot ----

TEST(CallbackSlot, CallbackMayChangeItsOwnSlot) {
  CallbackSlot<void(int)> slot;
  std::vector<std::string> log;
  slot.set([&](int v) {
    log.push_back("first " + std::to_string(v));
    slot.set([&](int w) {
      log.push_back("second " + std::to_string(w));
      slot.clear();
    });
  });
  // Run on a thread of its own so that a slot that calls under its lock
  // fails by time-out instead of hanging the test.
  auto run = std::async(std::launch::async, [&] {
    EXPECT_TRUE(slot(1));
    EXPECT_TRUE(slot(2));
    EXPECT_FALSE(slot(3));
  });
  mustBeReady(run, 5s, "calls that change the slot from inside");
  EXPECT_EQ(log, (std::vector<std::string>{"first 1", "second 2"}));
}

TEST(CallbackSlot, ReplacedWhileACallRunsTheCallFinishesWithTheOldOne) {
  CallbackSlot<void()> slot;
  auto token = std::make_shared<int>(0);  // held by the first callback
  std::weak_ptr<int> weak = token;
  std::promise<void> entered, release;
  auto go = release.get_future().share();
  std::atomic<int> firstRuns{0}, secondRuns{0};
  slot.set([&, token, go] {
    firstRuns++;
    entered.set_value();
    go.wait();
  });
  token.reset();
  auto call = std::async(std::launch::async, [&] { slot(); });
  auto enteredFuture = entered.get_future();
  mustBeReady(enteredFuture, 5s, "the first call");
  // Neither waits for the call under way.
  auto replace = std::async(std::launch::async, [&] {
    slot.set([&] { secondRuns++; });
    slot();
  });
  mustBeReady(replace, 5s, "replacing during a call");
  EXPECT_EQ(secondRuns, 1);
  EXPECT_FALSE(weak.expired()) << "the running call lost its callback";
  release.set_value();
  mustBeReady(call, 5s, "the first call");
  EXPECT_EQ(firstRuns, 1);
  EXPECT_TRUE(weak.expired()) << "the replaced callback outlived its last call";
}

TEST(CallbackSlot, ClearedSlotCallsNothingAndLetsGoOfTheCallback) {
  CallbackSlot<void(const std::string&)> slot;
  EXPECT_FALSE(slot("before"));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  int runs = 0;
  slot.set([&runs, token](const std::string&) { runs++; });
  token.reset();
  auto kept = slot.get();  // a reference taken before clear() still works
  slot.clear();
  EXPECT_FALSE(slot("after"));
  EXPECT_FALSE(slot.get());
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(kept);
  (*kept)("kept");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(weak.expired());
  kept.reset();
  EXPECT_TRUE(weak.expired());
}

// What a replaced callback holds is destroyed after the slot's lock is
// released: a destructor that uses the slot does not deadlock.
TEST(CallbackSlot, ReplacedCallbackIsDestroyedOutsideTheLock) {
  CallbackSlot<void()> slot;
  struct UsesSlot {
    CallbackSlot<void()>* slot;
    ~UsesSlot() {
      if (slot) slot->get();
    }
  };
  auto guard = std::make_shared<UsesSlot>(UsesSlot{&slot});
  slot.set([guard] {});
  guard.reset();
  auto replace = std::async(std::launch::async, [&] { slot.set([] {}); });
  mustBeReady(replace, 5s, "replacing a callback whose captures use the slot");
}

// ---- Timers ----

TEST(Timers, CancelledTimerLetsGoOfItsCallbackAtOnce) {
  Timers t;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  auto id = t.after(1h, [token] {});
  token.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(t.cancel(id));
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(t.cancel(id));
}

TEST(Timers, StoppedTimersDropWhatIsPendingAndTakeNoMore) {
  Timers t;
  std::atomic<int> runs{0};
  auto fired = std::make_shared<std::promise<void>>();
  auto f = fired->get_future();
  t.after(1ms, [&, fired] {
    runs++;
    fired->set_value();
  });
  mustBeReady(f, 5s, "the first timer");
  EXPECT_FALSE(t.cancel(1));  // fired already
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  t.after(1h, [&runs, token] { runs++; });
  token.reset();
  t.stop();
  EXPECT_TRUE(weak.expired());
  t.after(0ms, [&] { runs++; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);
}

}  // namespace
