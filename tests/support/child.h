// A program of the tests run as a child process, optionally as another
// user, with its standard output and error read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zevrin::testsupport {

class Child {
 public:
  struct Options {
    // "NAME=value", replacing inherited variables of the same name.
    std::vector<std::string> env;
    // Run as this user (and group) instead of root.
    std::optional<std::pair<uid_t, gid_t>> user;
  };
  Child(const std::string& program, const std::vector<std::string>& args, Options opt);
  Child(const std::string& program, const std::vector<std::string>& args)
      : Child(program, args, Options{}) {}
  // Kills it and what it started (SIGKILL to its process group) if it
  // still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of output, since start, that contains part; none when the
  // program ends or the time passes first.
  std::optional<std::string> waitLine(const std::string& part, std::chrono::milliseconds limit);
  // Writes a line to its standard input.
  void send(const std::string& line);
  void signal(int sig);
  // Its exit code (128 + signal when killed), or -1 while it runs past limit.
  int wait(std::chrono::milliseconds limit);
  std::string output();

 private:
  void readLoop();
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace zevrin::testsupport
