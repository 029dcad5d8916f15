#include "core/tasks.h"

namespace zevrin {

TaskGroup::~TaskGroup() {
  joinAll();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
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
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (!t.thread.joinable()) continue;
      // The group's owner may go away on one of its own tasks (the task held
      // the last reference): that thread cannot join itself.
      if (t.thread.get_id() == std::this_thread::get_id())
        adoptThread(std::move(t.thread));
      else
        t.thread.join();
    }
  }
}

size_t TaskGroup::running() {
  std::lock_guard<std::mutex> lk(mu_);
  reapLocked();
  return tasks_.size();
}

namespace {

// Joins adopted threads on a thread of its own; joined itself at exit.
class Reaper {
 public:
  Reaper() : thread_([this] { run(); }) {}
  ~Reaper() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void adopt(std::thread t) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(std::move(t));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      std::thread t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> q_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void adoptThread(std::thread t) {
  static Reaper reaper;
  reaper.adopt(std::move(t));
}

Timers::Timers() : st_(std::make_shared<State>()) {
  thread_ = std::thread([st = st_] { run(*st); });
}

Timers::~Timers() {
  stop();
}

void Timers::stop() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->stop = true;
    st_->due.clear();
  }
  st_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    adoptThread(std::move(thread_));
  else
    thread_.join();
}

Timers::Id Timers::after(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(st_->mu);
  Id id = st_->next++;
  if (st_->stop) return id;
  st_->due.emplace(std::chrono::steady_clock::now() + d, std::make_pair(id, std::move(fn)));
  st_->cv.notify_all();
  return id;
}

bool Timers::cancel(Id id) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (auto it = st_->due.begin(); it != st_->due.end(); ++it) {
    if (it->second.first == id) {
      st_->due.erase(it);
      return true;
    }
  }
  return false;
}

void Timers::run(State& st) {
  std::unique_lock<std::mutex> lk(st.mu);
  while (!st.stop) {
    if (st.due.empty()) {
      st.cv.wait(lk);
      continue;
    }
    auto first = st.due.begin();
    // A copy: the entry may be gone (cancelled, stopped) while this waits.
    const auto when = first->first;
    if (std::chrono::steady_clock::now() < when) {
      st.cv.wait_until(lk, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    st.due.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace zevrin
