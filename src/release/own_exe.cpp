/*
 * Locates the running program's file and separates the program from a setup record it may carry.
 * ownSetup reads just the ranges that readSetup asks for and treats failures as having no setup,
 * so a start can go on. readOwnExe loads the whole file and reports what went wrong. Both find the
 * path through ownExePath and have a variant that takes a path.
 */
#include "release/own_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/files.h"
#include "core/strings.h"
#include "release/setup_record.h"

namespace zevrin::release {

namespace {

// A file opened for reading, closed with its owner.
class ReadOnlyFile {
 public:
  // errno is copied right after open, before another call can change it; this relies on fd_ being
  // declared before err_. The copy means something only when open failed.
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), err_(errno) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int openError() const { return err_; }

  Result<uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::make(sysErrorText(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Exactly n bytes at offset.
  Result<std::string> readAt(uint64_t offset, size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped. A
    // signal is retried, and 0 means that the file ends before the requested range does.
    while (got < n) {
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error::make(sysErrorText(errno));
      if (r == 0) return Error::make("neočekivan kraj datoteke");
      got += static_cast<size_t>(r);
    }
    return out;
  }

 private:
  int fd_;
  int err_;
};

}  // namespace

Result<std::string> ownExePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Error::make("putanja programa: " + sysErrorText(errno));
  // readlink cuts a long path without an error and adds no terminator. A completely filled buffer
  // may hold a cut path and is refused.
  if (static_cast<size_t>(n) == sizeof buf) return Error::make("putanja programa: preduga");
  return std::string(buf, static_cast<size_t>(n));
}

OwnSetup ownSetup() {
  auto path = ownExePath();
  if (!path.ok()) return {};
  return ownSetupAt(*path);
}

OwnSetup ownSetupAt(const std::string& path) {
  // The path is stored before anything can fail, so callers still learn where the file lies when
  // no setup is found.
  OwnSetup out{std::nullopt, path};
  ReadOnlyFile f(path);
  if (!f.isOpen()) return out;
  auto size = f.size();
  if (!size.ok()) return out;
  // The callback borrows f, which stays open until this function returns.
  auto found = readSetup([&f](uint64_t offset, size_t n) { return f.readAt(offset, n); }, *size);
  if (found.ok()) out.setup = std::move(found->config);
  return out;
}

Result<OwnExe> readOwnExe() {
  auto path = ownExePath();
  if (!path.ok()) return path.error();
  return readOwnExeAt(*path);
}

Result<OwnExe> readOwnExeAt(const std::string& path) {
  std::string file;
  {
    ReadOnlyFile f(path);
    if (!f.isOpen()) return Error::make(path + ": " + sysErrorText(f.openError()));
    auto size = f.size();
    if (!size.ok()) return Error::wrap(path, size.error());
    auto bytes = f.readAt(0, *size);
    if (!bytes.ok()) return Error::wrap(path, bytes.error());
    file = std::move(*bytes);
  }
  auto split = splitSetup(file);
  if (split.ok()) return OwnExe{std::move(split->program), std::move(split->config)};
  // A file without a setup is a normal case: all of its bytes are the program. Other split errors
  // are passed on.
  if (split.error().is(errNoSetup())) return OwnExe{std::move(file), std::nullopt};
  return split.error();
}

}  // namespace zevrin::release
