/*
 * POSIX file helpers that report failure as an Error with the path and the system's text. A write
 * goes to a sibling file, is forced to disk and only then renamed over the target, so a reader
 * opening the path finds the old content or the new, not a part. A whole-file read is a tail read
 * without a limit.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/strings.h"

namespace zevrin {

std::string sysErrorText(int err) {
  return std::strerror(err);
}

Error renameRetry(const std::string& from, const std::string& to) {
  Error last;
  // Twenty tries have nineteen pauses between them, so a rename that keeps failing blocks the
  // caller for at least 4.75 s.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = Error::make(sprintf("rename %s %s: %s", from.c_str(), to.c_str(), std::strerror(errno)));
    if (attempt < 19) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::make(sprintf("open %s: %s", tmp.c_str(), std::strerror(errno)));
  Error err;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0 && err.ok()) {
    ssize_t n = ::write(fd, p, left);
    // A signal that came before any byte was written is no failure: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::make(sprintf("write %s: %s", tmp.c_str(), std::strerror(errno)));
      break;
    }
    // write() may take fewer bytes than asked: if it takes 60 of 100, the next round starts at
    // byte 60 with 40 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Neither the umask nor a ".tmp" left behind changes the mode asked for.
  if (err.ok() && ::fchmod(fd, mode) != 0)
    err = Error::make(sprintf("chmod %s: %s", tmp.c_str(), std::strerror(errno)));
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err.ok() && ::fsync(fd) != 0)
    err = Error::make(sprintf("sync %s: %s", tmp.c_str(), std::strerror(errno)));
  // Closes after a failure too, but a close error does not replace an earlier one.
  if (::close(fd) != 0 && err.ok())
    err = Error::make(sprintf("close %s: %s", tmp.c_str(), std::strerror(errno)));
  if (err.ok()) err = renameRetry(tmp, path);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> readFile(const std::string& path) {
  return readFileTail(path, SIZE_MAX);
}

Result<std::string> readFileTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::make(sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  struct stat st {};
  if (n != SIZE_MAX && ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > n)
    ::lseek(fd, st.st_size - static_cast<off_t>(n), SEEK_SET);
  std::string out;
  char buf[65536];
  // Capping each read at what is still wanted keeps the result within n bytes even if the file
  // grows meanwhile.
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Error e = Error::make(sprintf("read %s: %s", path.c_str(), std::strerror(errno)));
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

Error makeParentDirs(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error::make(sprintf("mkdir %s: %s", parent.c_str(), ec.message().c_str()));
  return {};
}

Error makeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const std::filesystem::path p(dir);
  // For "a/b/c" this goes up to "a/b" and "a", which has no parent and ends the recursion; the
  // root, its own parent, ends it too.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (Error e = makeDirs(p.parent_path().string(), mode); !e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  // Saved first, because the stat() below may overwrite errno.
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sysError(dir, err);
}

Error sysError(const std::string& what, int err) {
  return Error::make(sprintf("%s: %s", what.c_str(), sysErrorText(err).c_str()));
}

}  // namespace zevrin
