/*
 * Turns messages into single stamped lines and hands them to one replaceable sink. logf and fatalf
 * format their arguments and call line, which escapes, shortens and stamps the message and passes
 * the finished text to the sink held in State. One mutex in State covers both the choice of sink
 * and the writing, so the sink is not swapped in the middle of a line. teeLog puts the in-memory
 * ring beside whatever sink is set at that moment; a later setOutput replaces both.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"

namespace zevrin {

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // A write may take only part of the bytes: of 100 it may take 60, and the loop goes on with the
  // last 40. An error other than EINTR drops the rest.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void MultiSink::write(std::string_view bytes) {
  for (auto& m : members_) m->write(bytes);
}

void logRing::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.append(bytes);
  // With max_ 10, 8 bytes held and 5 new ones, the buffer reaches 13 and its oldest 3 go, even in
  // mid-line.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string logRing::bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buf_;
}

namespace logging {
namespace {

struct State {
  std::mutex mu;  // serializes lines and guards out
  std::shared_ptr<LogSink> out = std::make_shared<FdSink>(2);
  bool dateTime = false;
};

State& state() {
  static State* s = new State();  // lives for the whole process, also during exit
  return *s;
}

}  // namespace

void setOutput(std::shared_ptr<LogSink> out) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().out = std::move(out);
}

std::shared_ptr<LogSink> output() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().out;
}

void setDateTime(bool on) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().dateTime = on;
}

logRing& ring() {
  static logRing* r = new logRing();
  return *r;
}

void teeLog() {
  std::lock_guard<std::mutex> lk(state().mu);
  std::vector<std::shared_ptr<LogSink>> members;
  if (auto* multi = dynamic_cast<MultiSink*>(state().out.get())) {
    members = multi->members();
  } else if (state().out) {
    members.push_back(state().out);
  }
  for (auto& m : members)
    if (m.get() == &ring()) return;  // already teed
  // The ring is process-wide; a shared_ptr that does not own it.
  members.push_back(std::shared_ptr<LogSink>(&ring(), [](LogSink*) {}));
  state().out = std::make_shared<MultiSink>(std::move(members));
}

void rotateLog(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 5 * 1024 * 1024)
    std::filesystem::rename(path, path + ".1", ec);
}

std::shared_ptr<FdSink> openLog(const std::string& path) {
  // Rotation comes first: a descriptor opened before the rename would go on writing to the ".1"
  // file.
  rotateLog(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_shared<FdSink>(fd, true);
}

Result<std::string> readTail(const std::string& path, size_t n) {
  return readFileTail(path, n);
}

void line(std::string_view msg) {
  // One line per event: control characters inside the message (outside
  // text that it quotes) are escaped; only the line feed that ends it stays.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string body;
  if (msg.size() <= kMaxLine) {
    body = escapeControls(msg);
  } else {
    // Cut at the start of a character, never inside one.
    size_t cut = kMaxLine;
    // A UTF-8 character has at most three continuation bytes, so three steps back are enough. If a
    // four-byte character starts at 16382, cut goes from 16384 to 16383 to 16382 and the whole
    // character is left out.
    for (int back = 0; back < 3 && (static_cast<unsigned char>(msg[cut]) & 0xc0) == 0x80; ++back)
      --cut;
    body = escapeControls(msg.substr(0, cut));
    body += sprintf(" … [redak skraćen: %zu bajtova]", msg.size());
  }
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm tm {};
  ::localtime_r(&tv.tv_sec, &tm);
  // Escaping is finished before the lock is taken. The line then goes out in one write call, so
  // lines of different threads do not mix.
  std::lock_guard<std::mutex> lk(state().mu);
  char stamp[32];
  if (state().dateTime)
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  else
    std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
  std::string text = stamp;
  text += body;
  text += '\n';
  if (state().out) state().out->write(text);
}

}  // namespace logging

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vsprintf(fmt, ap);
  va_end(ap);
  logging::line(s);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vsprintf(fmt, ap);
  va_end(ap);
  logging::line(s);
  // _Exit runs no static destructors or atexit handlers, so joining other threads cannot delay the
  // end.
  std::_Exit(1);
}

}  // namespace zevrin
