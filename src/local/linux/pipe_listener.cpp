#include "local/linux/pipe_listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "core/files.h"
#include "local/linux/socket_address.h"
#include "local/pipe_names.h"

namespace zevrin::local {

const Error& errPipeInUse() {
  static const Error e = Error::make("kanal već poslužuje drugi proces");
  return e;
}

namespace {

Error sysErr(const std::string& what, int err) {
  return Error::make(what + ": " + sysErrorText(err));
}

// Creates dir and its missing parents with the run directory's mode.
Error makeRunDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::make(dir + ": nije mapa");
    return {};
  }
  if (errno != ENOENT) return sysErr(dir, errno);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (Error e = makeRunDir(dir.substr(0, slash)); !e.ok()) return e;
  if (::mkdir(dir.c_str(), kRunDirMode) != 0 && errno != EEXIST) return sysErr(dir, errno);
  // The mode as given, whatever the process's umask.
  if (::chmod(dir.c_str(), kRunDirMode) != 0) return sysErr(dir, errno);
  return {};
}

// Whether a process listens on the socket file at a.
Result<bool> someoneListens(const sockaddr_un& a, const std::string& path) {
  OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return sysErr("socket", errno);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno == EAGAIN) return true;  // listening, with a full queue
  if (errno == ECONNREFUSED) return false;
  return sysErr(path, errno);
}

}  // namespace

Result<std::unique_ptr<PipeListener>> PipeListener::claim(const std::string& path,
                                                          PipeAccess access) {
  auto addr = unixAddress(path);
  if (!addr.ok()) return addr.error();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (Error e = makeRunDir(path.substr(0, slash)); !e.ok()) return e;

  std::unique_ptr<PipeListener> l(new PipeListener());
  l->path_ = path;
  std::string lockPath = path + ".lock";
  l->lock_ = OwnedFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l->lock_.valid()) return sysErr(lockPath, errno);
  if (::flock(l->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return errPipeInUse();
    return sysErr(lockPath, errno);
  }

  // With the lock held, a socket file here belongs to a server that died,
  // unless something still listens on it without the lock.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::make(path + ": postoji, a nije utičnica");
    auto live = someoneListens(*addr, path);
    if (!live.ok()) return live.error();
    if (*live) return errPipeInUse();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysErr(path, errno);
  } else if (errno != ENOENT) {
    return sysErr(path, errno);
  }

  l->sock_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l->sock_.valid()) return sysErr("socket", errno);
  if (::bind(l->sock_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return sysErr(path, errno);
  if (::lstat(path.c_str(), &st) != 0) return sysErr(path, errno);
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  // Connecting needs write access to the file. The peer check of the server
  // stands behind the mode, also in the moment before it is set.
  mode_t mode = access == PipeAccess::RootOnly ? 0600 : 0666;
  if (::chmod(path.c_str(), mode) != 0) return sysErr(path, errno);
  if (::listen(l->sock_.get(), SOMAXCONN) != 0) return sysErr(path, errno);
  return l;
}

PipeListener::~PipeListener() {
  struct stat st {};
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  // The lock file stays: removing it could let a second server lock a fresh
  // file while a third still holds the old one.
}

}  // namespace zevrin::local
