#include "stream/pool.h"

#include <algorithm>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define ZEVRIN_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define ZEVRIN_PAUSE() asm volatile("yield")
#else
#define ZEVRIN_PAUSE() std::this_thread::yield()
#endif

namespace zevrin {

namespace {

using Clk = std::chrono::steady_clock;

// Spins until done() or until the time is up; true when done() held.
template <class F>
bool spinUntil(F done, std::chrono::microseconds limit) {
  if (done()) return true;
  if (limit.count() <= 0) return false;
  const auto end = Clk::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (done()) return true;
      ZEVRIN_PAUSE();
    }
    // A spinning thread must not keep a woken one off its processor.
    std::this_thread::yield();
    if (Clk::now() >= end) return done();
  }
}

}  // namespace

size_t usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(size_t n) {
  if (n == 0) n = usableProcessors();
  threads_.reserve(n - 1);
  for (size_t i = 1; i < n; i++) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  stop_ = true;
  gen_.fetch_add(1, std::memory_order_seq_cst);
  gen_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::lock_guard<std::mutex> batch(batchMu_);
  // Spin between batches only while they follow one another closely.
  const auto start = Clk::now();
  hot_.store(start - lastEnd_ < kSpinTime, std::memory_order_relaxed);
  const uint32_t gen = ++batches_;
  const uint32_t count = static_cast<uint32_t>(n);
  fn_.store(&fn, std::memory_order_relaxed);
  n_.store(count, std::memory_order_relaxed);
  left_.store(count, std::memory_order_relaxed);
  claim_.store(static_cast<uint64_t>(gen) << 32 | count, std::memory_order_release);
  // seq_cst pairs with a worker's count of sleepers before its last look at
  // gen_: either it sees the new batch or this call sees it asleep.
  gen_.store(gen, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) gen_.notify_all();
  work(gen);
  // No piece is left to take; wait for those that others still run. A
  // thread that comes later finds the batch used up and leaves it alone.
  auto finished = [&] { return left_.load(std::memory_order_acquire) == 0; };
  if (!spinUntil(finished, kFinishSpinTime)) {
    callerSleeping_.store(true, std::memory_order_seq_cst);
    for (uint32_t l; (l = left_.load(std::memory_order_seq_cst)) != 0;)
      left_.wait(l, std::memory_order_acquire);
    callerSleeping_.store(false, std::memory_order_relaxed);
  }
  lastEnd_ = Clk::now();
}

void WorkerPool::work(uint32_t gen) {
  uint64_t v = claim_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(v >> 32) != gen) return;  // a later batch
    const uint32_t untaken = static_cast<uint32_t>(v);
    if (untaken == 0) return;
    if (!claim_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
      continue;
    // The batch cannot end, nor a later one start, before this piece is
    // done, so its count and function stay as they are meanwhile.
    const uint32_t n = n_.load(std::memory_order_relaxed);
    (*fn_.load(std::memory_order_relaxed))(n - untaken);
    if (left_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        callerSleeping_.load(std::memory_order_seq_cst))
      left_.notify_one();
    v = claim_.load(std::memory_order_acquire);
  }
}

bool WorkerPool::awaitBatch(uint32_t seen) {
  auto fresh = [&] { return gen_.load(std::memory_order_acquire) != seen; };
  if (fresh()) return true;
  if (!hot_.load(std::memory_order_relaxed)) return false;
  // The spin time counts from the end of the batch: a worker that ran out
  // of work early keeps spinning while the others finish, but not for longer
  // than kSpinCap in all.
  const auto first = Clk::now();
  auto end = first + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (fresh()) return true;
      ZEVRIN_PAUSE();
    }
    // A spinning thread must not keep a woken one off its processor.
    std::this_thread::yield();
    const auto now = Clk::now();
    if (left_.load(std::memory_order_relaxed) != 0) end = now + kSpinTime;
    if (now >= end || now - first >= kSpinCap) return fresh();
  }
}

void WorkerPool::loop() {
  uint32_t seen = 0;
  for (;;) {
    if (!awaitBatch(seen)) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      for (uint32_t g; (g = gen_.load(std::memory_order_seq_cst)) == seen;)
        gen_.wait(g, std::memory_order_acquire);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = gen_.load(std::memory_order_acquire);
    if (stop_) return;
    work(seen);
  }
}

WorkerPool& sharedPool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace zevrin
