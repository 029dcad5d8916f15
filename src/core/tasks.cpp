/*
 * Runs work on threads that an owner can wait for, and callbacks after a delay. TaskGroup keeps a
 * done flag for each thread, so finished ones can be joined without a long wait. Timers splits its
 * data: pending holds the callbacks under a mutex, while the timer thread alone orders the
 * deadlines. Whoever removes a callback from pending first, be it run, cancel or stop, decides its
 * fate, so it runs at most once.
 */
#include "core/tasks.h"

namespace zevrin {

TaskGroup::~TaskGroup() {
  joinAll();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && !it->thread.isCurrent()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, Thread([fn = std::move(fn), done] {
                          // An exception that leaves fn ends the process, as with any std::thread.
                          fn();
                          done->store(true);
                        })});
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Task> all;
    {
      // Joining happens outside the lock, so tasks can still call spawn or running. The loop
      // repeats to catch tasks that were added meanwhile.
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    // The group's owner may go away on one of its own tasks (the task held
    // the last reference): Thread hands that one to the reaper.
    for (auto& t : all) t.thread.join();
  }
}

size_t TaskGroup::running() {
  std::lock_guard<std::mutex> lk(mu_);
  reapLocked();
  return tasks_.size();
}

Timers::Timers() : st_(std::make_shared<State>()), thread_([st = st_] { run(*st); }) {}

Timers::~Timers() {
  stop();
}

void Timers::stop() {
  std::unordered_map<Id, std::function<void()>> dropped;  // destroyed after the lock
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->pending);
  }
  st_->deadlines.close();
  thread_.join();
}

Timers::Id Timers::after(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  const auto when = std::chrono::steady_clock::now() + d;
  Id id;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    id = st_->next++;
    if (st_->stopped) return id;
    st_->pending.emplace(id, std::move(fn));
  }
  // The callback must be in pending before its deadline is pushed; otherwise the thread could find
  // no entry for a short delay and take the timer for cancelled.
  st_->deadlines.push({when, id});
  return id;
}

bool Timers::cancel(Id id) {
  std::function<void()> fn;  // destroyed after the lock
  std::lock_guard<std::mutex> lk(st_->mu);
  auto it = st_->pending.find(id);
  if (it == st_->pending.end()) return false;
  fn = std::move(it->second);
  // The deadline stays with the timer thread, which later finds no entry and skips it.
  st_->pending.erase(it);
  return true;
}

void Timers::run(State& st) {
  std::multimap<std::chrono::steady_clock::time_point, Id> due;  // this thread's own
  for (;;) {
    // A new deadline ends the wait early: one due in 100 ms that arrives during a 500 ms wait
    // shortens it.
    auto next = due.empty() ? st.deadlines.pop() : st.deadlines.popUntil(due.begin()->first);
    if (next) {
      due.emplace(next->first, next->second);
      continue;
    }
    if (st.deadlines.closed()) return;
    const auto now = std::chrono::steady_clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      const Id id = due.begin()->second;
      due.erase(due.begin());
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(st.mu);
        auto it = st.pending.find(id);
        if (it == st.pending.end()) continue;  // cancelled
        fn = std::move(it->second);
        st.pending.erase(it);
      }
      // Runs without the lock, so the callback may itself call after or cancel. A slow callback
      // delays the timers behind it.
      fn();
    }
  }
}

}  // namespace zevrin
