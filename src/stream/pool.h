// A fixed set of workers, one per logical processor that the process may
// use, that run the parallel parts of a frame (JPEG encoding, downscaling).
// The calling thread is one of them, the others are threads that live as
// long as the pool. A batch is n pieces of work; every thread that is free
// takes the next piece from a shared counter, so the fastest threads take
// the most, and the batch ends when every piece is done. A thread that comes
// late (it was asleep, or its processor was busy with something else) finds
// nothing left and does not hold the batch up.
//
// Waking sleeping threads is slow on some machines (a virtual processor
// that halted must be scheduled again), so:
// - the workers wait on one word that a new batch changes, so that one
//   system call wakes them all (the system wakes them in one go, which is
//   faster than a wake-up per thread or threads that wake one another);
// - when batches come back to back (the pause before a batch was shorter
//   than kSpinTime), the workers spin until kSpinTime after a batch before
//   they sleep, so that the next batch needs no wake-up at all; a pool whose
//   batches are far apart (a streamer at its frame rate) does not spin, and
//   an idle pool sleeps;
// - the caller spins for up to kFinishSpinTime for the last pieces before it
//   sleeps, so that the end of a batch needs no wake-up either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

namespace zevrin {

class WorkerPool {
 public:
  // Longest spin of a worker after the end of a batch, and in all.
  static constexpr std::chrono::microseconds kSpinTime{200};
  static constexpr std::chrono::microseconds kSpinCap{5000};
  // Longest spin of the caller for the last pieces of its batch.
  static constexpr std::chrono::microseconds kFinishSpinTime{1000};

  // n threads in all, counting the caller of run; 0 means one per logical
  // processor that the process may use.
  explicit WorkerPool(size_t n = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins the workers.
  ~WorkerPool();

  // The number of threads that take part in a batch: the pool's and the caller.
  size_t size() const { return threads_.size() + 1; }

  // Runs fn(i) once for every i = 0..n-1 and returns when all have returned.
  // The calling thread and the pool's threads take the next i whenever they
  // are free, so pieces run at the same time on different threads, and one
  // thread may run several pieces one after the other. Batches of different
  // callers run one after the other. n is below 2^32. Must not be called
  // from inside fn.
  void run(size_t n, const std::function<void(size_t)>& fn);

 private:
  void loop();
  // Spins for a batch after seen while batches come back to back; true
  // when one came, false when the worker should sleep.
  bool awaitBatch(uint32_t seen);
  // Takes and runs pieces of batch gen until none are left.
  void work(uint32_t gen);

  std::mutex batchMu_;    // one batch at a time
  uint32_t batches_ = 0;  // the number of the current batch, under batchMu_
  std::chrono::steady_clock::time_point lastEnd_{};  // end of the last batch
  // What spinning workers read, apart from what every piece changes.
  alignas(64) std::atomic<uint32_t> gen_{0};  // the current batch number; workers wait on it
  std::atomic<bool> hot_{false};              // batches come back to back
  std::atomic<bool> stop_{false};
  std::atomic<const std::function<void(size_t)>*> fn_{nullptr};
  std::atomic<uint32_t> n_{0};                     // pieces of the current batch
  alignas(64) std::atomic<uint64_t> claim_{0};     // batch number << 32 | pieces not yet taken
  std::atomic<uint32_t> left_{0};                  // pieces of the current batch not yet finished
  alignas(64) std::atomic<uint32_t> sleepers_{0};  // workers asleep (or about to be) on gen_
  std::atomic<bool> callerSleeping_{false};
  std::vector<Thread> threads_;
};

// The logical processors that this process may run on (its affinity), at
// least 1.
size_t usableProcessors();

// The process's pool, created on first use and joined at process exit.
WorkerPool& sharedPool();

}  // namespace zevrin
