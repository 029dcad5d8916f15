// zevrin-signal as a child process of the test: its log collected line by
// line, its resident memory and open descriptors read from /proc, so that a
// test sees what the server costs while hostile clients work on it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zevrin::signal::testing {

inline std::string signalProgram() {
  if (const char* p = std::getenv("ZEVRIN_SIGNAL_BIN")) return p;
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-signal";
}

inline std::string agentProgram() {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-agent";
}

struct ProgramOptions {
  rlim_t maxFiles = 0;  // RLIMIT_NOFILE of the child; 0 keeps the test's
};

class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, ProgramOptions o = {}) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // Under AddressSanitizer, freed memory is held back (256 MB by default),
    // which would hide what the server really keeps; a small quarantine
    // still finds use after free.
    std::string asan = "quarantine_size_mb=8";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (o.maxFiles) {
        rlimit rl{o.maxFiles, o.maxFiles};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      std::vector<char*> argv;
      std::string prog = path;
      std::vector<std::string> copy = args;
      argv.push_back(prog.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }

  // The first line from index from on that matches regex, waiting up to limit.
  std::optional<std::string> waitLine(const std::string& regex,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                                      size_t from = 0) {
    std::regex re(regex);
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (std::regex_search(lines_[i], re)) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  size_t lineCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The log so far, cut to its last limit bytes for failure messages.
  std::string output(size_t limit = 4000) {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all.size() > limit ? "…" + all.substr(all.size() - limit) : all;
  }

  // SIGTERM, then the exit code (-1 when it did not end within 10 s).
  int terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Resident memory in KiB (VmRSS), 0 when unknown.
  long rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }
  // Open descriptors of the process.
  int openFiles() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

 private:
  void readLoop() {
    std::string partial;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard<std::mutex> lk(mu_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

// The highest resident memory of a program while this object lives,
// sampled every 10 ms.
class PeakMemory {
 public:
  explicit PeakMemory(const Program& p) : p_(p), thread_([this] { sample(); }) {}
  ~PeakMemory() { stop(); }
  // Stops sampling; the peak in KiB.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), p_.rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const Program& p_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// zevrin-signal listening on a free port of 127.0.0.1; clients may come from
// any loopback address (127.0.0.2, ...) to stand for other hosts.
class SignalProgram : public Program {
 public:
  explicit SignalProgram(const std::vector<std::string>& args, ProgramOptions o = {})
      : Program(signalProgram(), withListen(args), o) {
    auto line = waitLine("slušam na 127\\.0\\.0\\.1:[0-9]+");
    if (!line) {
      ADD_FAILURE() << "zevrin-signal did not start:\n" << output();
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> withListen(std::vector<std::string> args) {
    args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
    return args;
  }
  uint16_t port_ = 0;
};

}  // namespace zevrin::signal::testing
