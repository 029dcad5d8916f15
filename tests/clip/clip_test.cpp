// The clipboard thread and the sessions' clipboard links on the in-memory
// clipboard: the start and its kept error, subscribers, writes that replace
// each other or time out, the limits, and what a session sends and logs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clip/clipboard_sync.h"
#include "clip/clipboard_thread.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/memory_clipboard.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;

// What a subscriber or a session's technician receives, in order.
class Inbox {
 public:
  void add(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(t);
    all_.push_back(t);
    cv_.notify_all();
  }
  std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !items_.empty(); })) return std::nullopt;
    std::string t = std::move(items_.front());
    items_.pop_front();
    return t;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  std::vector<std::string> all_;
};

std::string clipMsg(const std::string& s) {
  return json::Object().str("s", s).str("t", "clip").done();
}

using testsupport::waitFor;

class ClipThreadTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryClipboard> mem = std::make_shared<MemoryClipboard>();
  std::unique_ptr<clipboardThread> thread = std::make_unique<clipboardThread>(mem);
};

TEST_F(ClipThreadTest, AFailedStartIsKeptAndNeverTriedAgain) {
  mem->failOpen(Error::make("nema prozora"));
  auto w = thread->watch([](const std::string&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "nema prozora");
  // The clipboard would open now; the thread does not try again.
  EXPECT_TRUE(thread->write("x").is(w.error()));
  EXPECT_TRUE(thread->start().is(w.error()));
  EXPECT_EQ(mem->puts(), 0u);

  clipboardThread none;
  EXPECT_TRUE(none.write("x").is(errNoClipboard()));
}

TEST_F(ClipThreadTest, CopiesReachEverySubscriberButTheAgentsOwnWritesDoNot) {
  Inbox a, b;
  auto stopA = thread->watch([&](const std::string& t) { a.add(t); });
  auto stopB = thread->watch([&](const std::string& t) { b.add(t); });
  ASSERT_OK(stopA);
  ASSERT_OK(stopB);
  ASSERT_OK(thread->write("od agenta"));
  EXPECT_EQ(mem->text(), "od agenta");
  mem->copy("prvi");
  // The agent's write would have come first.
  EXPECT_EQ(a.next(), "prvi");
  EXPECT_EQ(b.next(), "prvi");
  (*stopA)();
  (*stopA)();  // a second call does nothing more
  mem->copy("drugi");
  EXPECT_EQ(b.next(), "drugi");
  // Joins every subscriber call, so that a late one would show.
  thread.reset();
  EXPECT_EQ(a.all(), std::vector<std::string>{"prvi"});
}

TEST_F(ClipThreadTest, ASubscriberGetsTheTextsInTheOrderTheyWereCopied) {
  Inbox got;
  std::atomic<bool> slow{true};
  auto stop = thread->watch([&](const std::string& t) {
    // The first call is slow, so that the later copies wait for it.
    if (slow.exchange(false)) std::this_thread::sleep_for(50ms);
    got.add(t);
  });
  ASSERT_OK(stop);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("tekst " + std::to_string(i));
    mem->copy(want.back());
  }
  for (const auto& w : want) EXPECT_EQ(got.next(), w);
}

TEST_F(ClipThreadTest, WhatIsPassedOnOfACopiedText) {
  Inbox got;
  auto stop = thread->watch([&](const std::string& t) { got.add(t); });
  ASSERT_OK(stop);
  // The largest block that is read: 2097151 UTF-16 units and the zero.
  const std::string largest(2097151, 'a');
  struct Case {
    std::string copied;
    std::optional<std::string> passed;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {std::string("\0abc", 4), std::nullopt},
      {std::string("ab\0cd", 5), "ab"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"😀 𝄞 Đ", "😀 𝄞 Đ"},
      {largest, largest},
      {largest + "a", std::nullopt},
      // Four bytes of UTF-8 are two UTF-16 units.
      {std::string(2097149, 'a') + "😀", std::string(2097149, 'a') + "😀"},
      {std::string(2097150, 'a') + "😀", std::nullopt},
  };
  for (const Case& c : cases) {
    mem->copy(c.copied);
    // A marker after each: what came before it was passed on.
    mem->copy("oznaka");
    if (c.passed) {
      EXPECT_EQ(got.next(), *c.passed) << c.copied.size();
    }
    EXPECT_EQ(got.next(), "oznaka") << c.copied.size();
  }
}

TEST_F(ClipThreadTest, WritesWaitingForABusyClipboardAreReplacedByTheNewest) {
  ASSERT_OK(thread->start());
  mem->hold(true);
  Error first, second, third;
  std::thread a([&] { first = thread->write("prvi"); });
  ASSERT_TRUE(waitFor([&] { return mem->wakes() == 1; }));
  std::thread b([&] { second = thread->write("drugi"); });
  ASSERT_TRUE(waitFor([&] { return mem->wakes() == 2; }));
  std::thread c([&] { third = thread->write("treći"); });
  ASSERT_TRUE(waitFor([&] { return mem->wakes() == 3; }));
  // The replaced callers have their answer while the clipboard is still busy.
  a.join();
  b.join();
  EXPECT_TRUE(first.is(errClipReplaced())) << first.text();
  EXPECT_TRUE(second.is(errClipReplaced())) << second.text();
  mem->hold(false);
  c.join();
  EXPECT_OK(third);
  EXPECT_EQ(mem->text(), "treći");
  EXPECT_EQ(mem->puts(), 1u);
}

TEST_F(ClipThreadTest, AWriteThatWaitsTooLongFailsAndIsStillCarriedOut) {
  ASSERT_OK(thread->start());
  mem->hold(true);
  Error e = thread->write("kasni");
  EXPECT_TRUE(e.is(errClipNoAnswer())) << e.text();
  EXPECT_EQ(e.text(), "međuspremnik ne odgovara");
  mem->hold(false);
  EXPECT_TRUE(waitFor([&] { return mem->text() == "kasni"; }));
}

TEST_F(ClipThreadTest, ATextWithANulIsNotWritten) {
  ASSERT_OK(thread->write("prije"));
  Error e = thread->write(std::string("a\0b", 3));
  EXPECT_EQ(e.text(), sysErrorText(EINVAL));
  EXPECT_EQ(mem->text(), "prije");
}

// ---- a session's link ------------------------------------------------------

class ClipSyncTest : public ClipThreadTest {
 protected:
  // A session whose technician receives what it sends.
  struct Tech {
    explicit Tech(clipboardThread& t) : sync(t) {}
    void start() {
      sync.startClipboard([this](const std::string& m) { inbox.add(m); });
    }
    Inbox inbox;
    ClipboardSync sync;
  };
  testsupport::LogCapture log;
};

TEST_F(ClipSyncTest, TheTechniciansTextGoesOnTheClipboardAndDoesNotComeBack) {
  Tech a(*thread), b(*thread);
  a.start();
  b.start();
  a.sync.setClipboard("od Ane");
  EXPECT_EQ(mem->text(), "od Ane");
  EXPECT_EQ(a.sync.clipLast(), "od Ane");
  // The same text copied on the computer later is not sent back to Ana,
  // while the other technician gets it.
  mem->copy("od Ane");
  mem->copy("s računala");
  EXPECT_EQ(a.inbox.next(), clipMsg("s računala"));
  EXPECT_EQ(b.inbox.next(), clipMsg("od Ane"));
  EXPECT_EQ(b.inbox.next(), clipMsg("s računala"));
}

TEST_F(ClipSyncTest, ACopyIsSentOnceUntilAnotherTextComes) {
  Tech a(*thread);
  a.start();
  for (const char* t : {"T", "T", "U", "T", "<&>\"\n"}) mem->copy(t);
  EXPECT_EQ(a.inbox.next(), clipMsg("T"));
  EXPECT_EQ(a.inbox.next(), clipMsg("U"));
  EXPECT_EQ(a.inbox.next(), clipMsg("T"));
  EXPECT_EQ(a.inbox.next(), R"({"s":"\u003c\u0026\u003e\"\n","t":"clip"})");
}

TEST_F(ClipSyncTest, TextsOverOneMebibyteAreNotExchanged) {
  Tech a(*thread);
  a.start();
  const std::string limit(kMaxClipText, 'x');
  const std::string over = limit + "y";
  a.sync.setClipboard(limit);
  EXPECT_EQ(mem->text(), limit);
  a.sync.setClipboard(over);
  EXPECT_EQ(mem->text(), limit);
  EXPECT_EQ(a.sync.clipLast(), limit);

  mem->copy(over);
  mem->copy("mali");
  mem->copy(limit);
  EXPECT_EQ(a.inbox.next(), clipMsg("mali"));
  EXPECT_EQ(a.inbox.next(), clipMsg(limit));
  EXPECT_TRUE(log.messages().empty()) << log.text();
}

TEST_F(ClipSyncTest, AFailedWriteIsLoggedOncePerSession) {
  Tech a(*thread), b(*thread);
  a.sync.setClipboard(std::string("a\0b", 3));
  a.sync.setClipboard(std::string("c\0d", 3));
  b.sync.setClipboard(std::string("e\0f", 3));
  const std::string line = "Međuspremnik: " + sysErrorText(EINVAL);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{line, line}));
}

TEST_F(ClipSyncTest, WithoutAClipboardTheSessionLogsAndRunsOn) {
  mem->failOpen(Error::make("nema prozora"));
  Tech a(*thread);
  a.start();
  a.sync.setClipboard("x");
  a.sync.setClipboard("y");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Međuspremnik nije dostupan: nema prozora",
                                                      "Međuspremnik: nema prozora"}));
}

TEST_F(ClipSyncTest, AfterTheSessionEndsNothingIsSent) {
  Tech a(*thread), b(*thread);
  a.start();
  b.start();
  mem->copy("prije");
  EXPECT_EQ(a.inbox.next(), clipMsg("prije"));
  EXPECT_EQ(b.inbox.next(), clipMsg("prije"));
  a.sync.stopClipboard();
  mem->copy("poslije");
  EXPECT_EQ(b.inbox.next(), clipMsg("poslije"));
  thread.reset();
  EXPECT_EQ(a.inbox.all(), std::vector<std::string>{clipMsg("prije")});
}

}  // namespace
}  // namespace zevrin
