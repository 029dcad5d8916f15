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

namespace zevrin {

// Runs each task on a thread of its own; finished threads are joined at the
// next spawn, all remaining ones when the group is destroyed.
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
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::mutex mu_;
  std::list<Task> tasks_;
};

// Hands a thread that cannot be joined where it is (it is the calling thread,
// or would be joined by itself) to the process's reaper, which joins it.
void adoptThread(std::thread t);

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
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> due;
    Id next = 1;
    bool stop = false;
  };
  static void run(State& st);
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace zevrin
