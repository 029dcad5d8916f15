/*
 * Wraps POSIX file calls so that a change is flushed together with the folder entry that names it.
 * A copy is completed under a temporary name and only then renamed onto its target. Failures come
 * back as Error values carrying the text of errno, so sysError has to run before another call can
 * change errno.
 */
#include "update/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/strings.h"

namespace zevrin::update {

namespace {

// A bare file name has an empty parent, which stands for the working directory: "agent" gives "."
// and "/opt/agent" gives "/opt".
std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Error sysError(const char* what, const std::string& path) {
  return Error::make(sprintf("%s %s: %s", what, path.c_str(), sysErrorText(errno).c_str()));
}

// Writes all of [p, p + n) to fd.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // A short write is no failure; the loop goes on with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir);
  Error err;
  if (::fsync(fd) != 0) err = sysError("sync", dir);
  ::close(fd);
  return err;
}

Error writeDurable(const std::string& path, std::string_view bytes, unsigned mode) {
  if (Error e = writeFileAtomic(path, bytes, mode); !e.ok()) return e;
  return syncDir(parentOf(path));
}

Error copyFileN(const std::string& source, const std::string& target, int64_t limit,
                unsigned mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source);
  const std::string tmp = target + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // Built before the close, which may change errno.
    Error e = sysError("open", tmp);
    ::close(in);
    return e;
  }
  Error err;
  char buf[1 << 16];
  int64_t left = limit;
  // A negative limit reads to the end of source. Otherwise left counts down: a limit of 100000
  // asks for 65536 bytes, then for at most 34464.
  while (err.ok() && (limit < 0 || left > 0)) {
    size_t want = sizeof buf;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    ssize_t r = ::read(in, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = sysError("read", source);
      break;
    }
    if (r == 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(r))) err = sysError("write", tmp);
    left -= r;
  }
  ::close(in);
  // The mode asked for, whatever the umask made of it.
  if (err.ok() && ::fchmod(out, mode) != 0) err = sysError("chmod", tmp);
  if (err.ok() && ::fsync(out) != 0) err = sysError("sync", tmp);
  // close can report a failed write too, but an earlier error is kept.
  if (::close(out) != 0 && err.ok()) err = sysError("close", tmp);
  if (err.ok()) err = renameRetry(tmp, target);
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The target is already the new file here, even if this flush fails.
  return syncDir(parentOf(target));
}

Error removeRetry(const std::string& path) {
  Error last;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (::unlink(path.c_str()) == 0) {
      // Gone for this process in any case; the flush only makes it last.
      syncDir(parentOf(path)).ignore();
      return {};
    }
    if (errno == ENOENT) return {};
    last = sysError("remove", path);
    // The waits grow from 200 ms to 2 s, so a file that cannot be removed holds the caller for 11
    // s.
    std::this_thread::sleep_for(std::chrono::milliseconds(200) * attempt);
  }
  return last;
}

void removeQuietly(const std::string& path) {
  if (::unlink(path.c_str()) == 0) syncDir(parentOf(path)).ignore();
}

}  // namespace zevrin::update
