/*
 * Starts a program with pipes on its standard streams and gathers what it prints. The constructor
 * forks and then starts a reader thread, which splits the output into lines under mu_ and signals
 * cv_; waitLine() and wait() sleep on that signal, so both rely on the reader reaching end of
 * file. Once wait() has reaped the child it forgets the pid and keeps the status, so later calls
 * neither signal nor wait for a process that is gone.
 */
#include "support/child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace zevrin::testsupport {

Child::Child(const std::string& program, const std::vector<std::string>& args, Options opt) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Arguments and environment are built before fork(): the parent may have other threads, and a
  // child forked from such a process should not allocate memory before exec. The pointer arrays
  // point into these strings, which must stay unchanged until then.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto name = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (auto& x : opt.env) replaced = replaced || name(x) == name(kv);
    if (!replaced) envv.push_back(kv);
  }
  envv.insert(envv.end(), opt.env.begin(), opt.env.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envv) e.push_back(s.data());
  e.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // a group of its own, ended with whatever it started
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // Groups go first, because after setuid() the process has no right to change them.
    if (opt.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(opt.user->second) != 0 ||
          ::setuid(opt.user->first) != 0)
        ::_exit(126);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  out_ = out[0];
  in_ = in[1];
  reader_ = std::thread([this] { readLoop(); });
}

Child::~Child() {
  // Its standard input first: what it started and what left its group
  // ends with that as well.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  // The reader ends at end of file, so out_ is closed only after the join and never under a
  // running read().
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Child::readLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    std::lock_guard<std::mutex> lk(mu_);
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(partial_);
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> Child::waitLine(const std::string& part,
                                           std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts lines already searched, so each wakeup looks only at new ones. Lines printed before the
  // call are searched too.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (lines_[checked].find(part) != std::string::npos) return lines_[checked];
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && checked == lines_.size())
      return std::nullopt;
  }
}

void Child::send(const std::string& line) {
  std::string l = line + "\n";
  if (in_ >= 0 && ::write(in_, l.data(), l.size()) < 0) {
    // A child that has gone reads no more; the test sees that in its output.
  }
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Polls every 5 ms. An exit code is returned as it is, a signal as 128 plus its number: SIGKILL
// (9) gives 137.
int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What it wrote last may still be in the pipe.
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_until(lk, deadline + std::chrono::seconds(5), [&] { return eof_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::output() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (auto& l : lines_) out += l + "\n";
  return out + partial_;
}

}  // namespace zevrin::testsupport
