// The process's standard log: one line per event with a time stamp, written
// to a replaceable output; the in-memory ring of recent output; log files
// with rotation; reading the tail of a file.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zevrin {

// Where log bytes go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Writes to a stdio stream or file descriptor.
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  void write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Fan-out to several sinks.
class MultiSink : public LogSink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<LogSink>> m) : members_(std::move(m)) {}
  void write(std::string_view bytes) override;
  const std::vector<std::shared_ptr<LogSink>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<LogSink>> members_;
};

// The most recent log output, at most max bytes, oldest first.
class logRing : public LogSink {
 public:
  static constexpr size_t kDefaultMax = 1 << 20;
  explicit logRing(size_t max = kDefaultMax) : max_(max) {}
  void write(std::string_view bytes) override;
  std::string bytes() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

namespace logging {

// Replaces the output of the standard log (standard error at start).
void setOutput(std::shared_ptr<LogSink> out);
std::shared_ptr<LogSink> output();
// Date and time before each line (helper and service roles) instead of the time of day.
void setDateTime(bool on);
// The process's ring.
logRing& ring();
// From now on everything logged also goes into ring(); flattens an earlier fan-out.
void teeLog();
// Prepares (rotates at more than 5 MiB) and opens a log file for appending;
// nullptr when it cannot be opened.
std::shared_ptr<FdSink> openLog(const std::string& path);
// Rotation rule shared with the supervisor: creates the folder, renames a file
// larger than 5 MiB to name + ".1".
void rotateLog(const std::string& path);
// The last n bytes of a file.
Result<std::string> readTail(const std::string& path, size_t n);

// The longest message that a log line holds, in bytes before its escapes
// (a line of nothing but control characters may grow to four times this).
// The longest lines of this program (the held keys released at a session's
// end, an error that quotes an offer's line) stay far below it, and the
// 1 MiB ring still holds at least 16 of the longest lines.
inline constexpr size_t kMaxLine = 16 * 1024;

// Writes one line: time stamp, blank, message, line feed unless the message
// has one. Control characters inside the message are escapes in the line;
// a message longer than kMaxLine is cut and says how long it was.
void line(std::string_view msg);

}  // namespace logging

// printf-style log line.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs and ends the process with exit code 1.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zevrin
