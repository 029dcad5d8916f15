/*
 * The server's thread copies the store, numbers the copy and leaves it in a one-place slot; the
 * writer's thread takes it, saves it and posts the number and result back to written(). Only the
 * Shared block is used by both threads, under its mutex. The counters and completion queues belong
 * to the server's thread and need no lock.
 */
#include "signal/state_writer.h"

#include <boost/asio/post.hpp>

#include "core/log.h"

namespace zevrin::signal {

StateWriter::StateWriter(const DeviceStore& store, boost::asio::any_io_executor ex)
    : store_(store),
      ex_(std::move(ex)),
      sh_(std::make_shared<Shared>()),
      alive_(std::make_shared<bool>(true)) {
  std::weak_ptr<bool> alive = alive_;
  auto report = [this, alive, ex = ex_](uint64_t seq, Error result) {
    boost::asio::post(ex, [this, alive, seq, result] {
      // The posted call may run after the destructor, which resets alive_ first; then the writer
      // must not be touched.
      if (alive.lock()) written(seq, result);
    });
  };
  thread_ = std::thread([sh = sh_, report] { run(*sh, report); });
}

StateWriter::~StateWriter() {
  alive_.reset();
  if (dirty_) handOver();
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    sh_->stop = true;
  }
  sh_->cv.notify_all();
  thread_.join();
}

void StateWriter::save(Done done) {
  dirty_ = true;
  if (done) unassigned_.push_back(std::move(done));
  // With a write under way this change goes into the next one, handed over
  // when that write is done.
  if (confirmed_ == handed_) handOver();
}

Error StateWriter::saveAndWait() {
  dirty_ = true;
  uint64_t seq = handOver();
  std::unique_lock<std::mutex> lk(sh_->mu);
  // The server's thread is blocked here, so no newer copy can replace this one before it is
  // written.
  sh_->cv.wait(lk, [&] { return sh_->finished >= seq; });
  return sh_->result;
}

uint64_t StateWriter::handOver() {
  uint64_t seq = ++handed_;
  for (auto& d : unassigned_) waiting_.emplace_back(seq, std::move(d));
  unassigned_.clear();
  dirty_ = false;
  DeviceStore copy = store_;
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    // A copy still waiting is older than this one and left out.
    sh_->next.emplace(seq, std::move(copy));
  }
  sh_->cv.notify_all();
  return seq;
}

void StateWriter::written(uint64_t seq, const Error& result) {
  if (seq > confirmed_) confirmed_ = seq;
  // Completions may add changes and call save() again.
  std::deque<std::pair<uint64_t, Done>> due;
  while (!waiting_.empty() && waiting_.front().first <= seq) {
    due.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  for (auto& [s, done] : due) done(result);
  if (dirty_ && confirmed_ == handed_) handOver();
}

void StateWriter::run(Shared& sh, const std::function<void(uint64_t, Error)>& report) {
  for (;;) {
    std::optional<std::pair<uint64_t, DeviceStore>> job;
    {
      std::unique_lock<std::mutex> lk(sh.mu);
      sh.cv.wait(lk, [&] { return sh.next.has_value() || sh.stop; });
      // The slot is checked before stop, so a copy handed over by the destructor is still written.
      if (!sh.next) return;
      job = std::move(sh.next);
      sh.next.reset();
    }
    Error e = job->second.save();
    if (!e.ok()) logf("Spremanje stanja uređaja: %s", e.text().c_str());
    {
      std::lock_guard<std::mutex> lk(sh.mu);
      sh.finished = job->first;
      sh.result = e;
    }
    sh.cv.notify_all();
    report(job->first, e);
  }
}

}  // namespace zevrin::signal
