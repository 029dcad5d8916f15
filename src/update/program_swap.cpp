#include "update/program_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "update/durable_files.h"

namespace zevrin::update {

namespace {

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// E.prev as another name of E; a copy on a file system without hard links.
Error linkOrCopy(const std::string& exe, const std::string& prev) {
  if (::link(exe.c_str(), prev.c_str()) == 0) return syncDir(folderOf(prev));
  const int err = errno;
  if (err == EPERM || err == EXDEV || err == ENOTSUP || err == EMLINK || err == ENOSYS)
    return copyFileN(exe, prev, -1);
  return Error::make(
      sprintf("link %s %s: %s", exe.c_str(), prev.c_str(), sysErrorText(err).c_str()));
}

// The same file, or two files with the same bytes.
bool sameProgram(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  auto ta = readFile(a);
  auto tb = readFile(b);
  return ta.ok() && tb.ok() && *ta == *tb;
}

}  // namespace

Error swapExe(const ProgramFiles& files, const std::string& source, const StepHook& step) {
  auto at = [&](std::string_view name) {
    if (step) step(name);
  };
  const std::string& exe = files.exe;
  const std::string next = files.newFile(), prev = files.prevFile(), old = files.oldFile();
  if (Error e = copyFileN(source, next, -1); !e.ok()) return e;
  at("new");
  if (Error e = removeRetry(prev); !e.ok()) {
    removeQuietly(next);
    return e;
  }
  if (Error e = linkOrCopy(exe, prev); !e.ok()) {
    removeQuietly(next);
    return e;
  }
  at("prev");
  // E is never missing: the rename replaces it in one step.
  if (Error e = renameRetry(next, exe); !e.ok()) {
    removeQuietly(next);
    removeQuietly(prev);
    return e;
  }
  syncDir(folderOf(exe)).ignore();  // renamed already; the flush only makes it last
  at("replaced");
  bool prevLeft = false;
  if (source == old) {
    removeQuietly(old);
  } else if (renameRetry(prev, old).ok()) {
    syncDir(folderOf(old)).ignore();
  } else {
    // E.prev stays for the next start, which makes it the fallback.
    prevLeft = true;
  }
  at("old");
  if (!prevLeft) removeQuietly(prev);
  return {};
}

bool settleSwap(const ProgramFiles& files, bool finished) {
  removeQuietly(files.newFile() + ".tmp");
  removeQuietly(files.newFile());
  const std::string prev = files.prevFile();
  struct stat st {};
  if (::lstat(prev.c_str(), &st) != 0) return false;
  // Another name or a copy of E is what a swap made before it replaced E
  // (or a rollback's before it put E.old back): nothing to keep.
  if (finished && !sameProgram(prev, files.exe) && renameRetry(prev, files.oldFile()).ok()) {
    syncDir(folderOf(prev)).ignore();
    return true;
  }
  removeRetry(prev).ignore();  // a stale E.prev only takes room; the next start tries again
  return false;
}

}  // namespace zevrin::update
