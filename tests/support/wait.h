// Waiting in tests: every wait has a limit, and one that runs out fails the
// test with a message that says what did not happen, instead of hanging
// until the test runner's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace zevrin::testsupport {

// What tests wait for when they name no limit: long enough for a loaded
// machine and the sanitizer builds.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Polls pred, every poll, until it holds (true) or limit has passed (false).
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// waitFor with a message: fails with what and the limit when pred never
// held. Use as ASSERT_TRUE(waitUntil(...)) or EXPECT_TRUE(...).
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& pred,
                                            const std::string& what,
                                            std::chrono::milliseconds limit = kWaitLimit) {
  if (waitFor(pred, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": not within " << limit.count() << " ms";
}

// The value of f once it is ready; none, with a failure naming what, when
// it is not ready within limit.
template <class T>
std::optional<T> getWithin(std::future<T>& f, const std::string& what,
                           std::chrono::milliseconds limit = kWaitLimit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << ": not within " << limit.count() << " ms";
    return std::nullopt;
  }
  return f.get();
}

}  // namespace zevrin::testsupport
