// Owned background work: a group of threads joined by its owner, and a
// timer thread that runs callbacks after a delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/blocking_queue.h"
#include "core/thread.h"

namespace zevrin {

// Runs each task on a thread of its own; finished threads are joined at the
// next spawn, all remaining ones when the group is destroyed. A group
// destroyed on one of its own tasks hands that task's thread to the reaper.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();
  void spawn(std::function<void()> fn);
  void joinAll();
  size_t running();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    Thread thread;
  };
  void reapLocked();
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

// One thread that runs callbacks at their deadlines, in deadline order.
// Destroyed from one of its own callbacks, it hands its thread to the reaper.
class Timers {
 public:
  using Id = uint64_t;
  Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers();
  Id after(std::chrono::steady_clock::duration d, std::function<void()> fn);
  // Cancels a timer that has not fired yet; true if it was cancelled.
  bool cancel(Id id);
  void stop();

 private:
  // Shared with the thread, which may outlive this object (see above).
  struct State {
    // New deadlines, for the thread, which keeps them in order.
    BlockingQueue<std::pair<std::chrono::steady_clock::time_point, Id>> deadlines;
    std::mutex mu;                                          // guards what follows
    std::unordered_map<Id, std::function<void()>> pending;  // not yet fired nor cancelled
    Id next = 1;
    bool stopped = false;
  };
  static void run(State& st);
  std::shared_ptr<State> st_;
  Thread thread_;
};

}  // namespace zevrin
