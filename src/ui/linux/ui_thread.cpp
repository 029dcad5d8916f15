#include "ui/linux/ui_thread.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/thread.h"

namespace zevrin::ui {

struct UiThread::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // the thread has decided whether GTK runs
  bool running = false;  // GTK runs and the loop has not been asked to end
  std::thread::id id;
  GMainLoop* loop = nullptr;
  std::map<int, Closer> closers;  // UI thread only
  int nextCloser = 1;
  Thread thread;  // declared last: joined before the rest goes

  void run() {
    // The display comes from the environment (DISPLAY); without one there
    // is nothing to show windows on.
    const bool ok = gtk_init_check(nullptr, nullptr);
    GMainLoop* l = ok ? g_main_loop_new(nullptr, FALSE) : nullptr;
    {
      std::lock_guard<std::mutex> lk(mu);
      started = true;
      running = ok;
      loop = l;
      id = std::this_thread::get_id();
    }
    cv.notify_all();
    if (!l) return;
    g_main_loop_run(l);
    // What was posted before the end still runs: its senders may wait.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

UiThread& UiThread::get() {
  static UiThread ui;
  return ui;
}

UiThread::UiThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = Thread([this] { impl_->run(); });
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->started; });
}

UiThread::~UiThread() {
  stop();
}

bool UiThread::available() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

bool UiThread::onUiThread() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->id == std::this_thread::get_id();
}

namespace {

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool UiThread::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->running) return false;
  // Always through the loop, also from the UI thread itself: "later".
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(src, nullptr);
  g_source_unref(src);
  return true;
}

bool UiThread::call(const std::function<void()>& fn) {
  if (onUiThread()) {
    fn();
    return true;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  // Runs fn, or only releases the waiter when the loop has ended first.
  struct Guard {
    std::shared_ptr<Wait> w;
    ~Guard() {
      {
        std::lock_guard<std::mutex> lk(w->mu);
        w->done = true;
      }
      w->cv.notify_all();
    }
  };
  auto guard = std::shared_ptr<Guard>(new Guard{w});
  bool ran = false;
  const bool posted = post([guard, &fn, &ran] {
    fn();
    ran = true;
  });
  if (!posted) return false;
  guard.reset();
  std::unique_lock<std::mutex> lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return ran;
}

std::optional<int> UiThread::runWindow(const std::function<void(Done)>& open) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    GMainLoop* nested = nullptr;  // UI thread only
  };
  auto st = std::make_shared<State>();
  Done done = [st](int r) {
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->done) return;
      st->done = true;
      st->result = r;
    }
    if (st->nested) g_main_loop_quit(st->nested);
    st->cv.notify_all();
  };
  if (onUiThread()) {
    open(done);
    if (!st->done) {
      st->nested = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(st->nested);
      g_main_loop_unref(st->nested);
      st->nested = nullptr;
    }
    return st->result;
  }
  if (!call([&] { open(done); })) return std::nullopt;
  std::unique_lock<std::mutex> lk(st->mu);
  st->cv.wait(lk, [&] { return st->done; });
  return st->result;
}

int UiThread::addCloser(Closer c) {
  int token = impl_->nextCloser++;
  impl_->closers[token] = std::move(c);
  return token;
}

void UiThread::removeCloser(int token) {
  impl_->closers.erase(token);
}

void UiThread::stop() {
  GMainLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    loop = impl_->loop;
  }
  if (loop) {
    call([this] {
      // A closer removes itself; take them one by one.
      while (!impl_->closers.empty()) {
        auto it = impl_->closers.begin();
        Closer c = std::move(it->second);
        impl_->closers.erase(it);
        c();
      }
    });
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->running = false;
    g_main_loop_quit(loop);
  }
  // Stopped from the UI thread itself (the process ends in a callback), the
  // reaper joins it.
  impl_->thread.join();
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

}  // namespace zevrin::ui
