#include "install/system_ops.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "install/linux/systemd_services.h"
#include "release/own_exe.h"

extern char** environ;

namespace zevrin::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kShell = "/bin/sh";
constexpr const char* kEnv = "/usr/bin/env";
// pkexec's codes for rights not given: refused, or the dialog dismissed.
constexpr int kPkexecRefused = 127;
constexpr int kPkexecDismissed = 126;

std::atomic<int> relaunchExit{0};

Error elevationFailed(const std::string& why) {
  return Error::make("pokretanje s administratorskim pravima nije uspjelo: " + why);
}

// Runs argv with the process's environment in the folder dir; its pid. A
// quiet one has /dev/null as its standard streams.
Result<pid_t> spawnIn(const std::vector<std::string>& argv, const char* dir, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return sysError(args[0], rc);
  return pid;
}

const std::vector<std::string>& elevatedVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
    for (const auto& n : layoutVariables()) v.push_back(n);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build (for tests) hands its runtime's options on as well.
    for (const char* n : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      v.push_back(n);
#endif
    return v;
  }();
  return names;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const Error& errRelaunched() {
  static const Error e = Error::make("pokrenuto s administratorskim pravima");
  return e;
}

bool isElevated() {
  return ::geteuid() == 0;
}

Error relaunchElevated(const std::vector<std::string>& args) {
  auto self = release::ownExePath();
  if (!self.ok()) return elevationFailed(self.error().text());
  // pkexec starts the program with a bare environment: the desktop the
  // elevated copy shows its windows on and where the installation lives go
  // along through env.
  std::vector<std::string> argv = {kPkexec, kEnv};
  for (const std::string& name : elevatedVariables()) {
    if (const char* v = std::getenv(name.c_str()); v && *v) argv.push_back(name + "=" + v);
  }
  argv.push_back(*self);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawnIn(argv, "/");
  if (!pid.ok()) return elevationFailed(pid.error().text());
  int code = waitExit(*pid);
  if (code == kPkexecRefused || code == kPkexecDismissed)
    return elevationFailed(sprintf("pkexec: prava nisu dana (kod %d)", code));
  relaunchExit = code < 0 ? 1 : code;
  return errRelaunched();
}

int relaunchedExitCode() {
  return relaunchExit.load();
}

Error secureDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError(dir, errno);
  Error err;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) err = sysError(dir, errno);
  ::close(fd);
  if (!err.ok()) return err;
  // What is already in it: folders 0700, files at most 0600, all root's.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    mode_t mode = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0600);
    if (::lchown(p.c_str(), 0, 0) != 0 || ::chmod(p.c_str(), mode) != 0) return sysError(p, errno);
  }
  if (ec) return Error::make(sprintf("%s: %s", dir.c_str(), ec.message().c_str()));
  return {};
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Error removeFolderLater(const std::string& dir) {
  // The folder is the shell's argument, never part of its script. setsid
  // takes the remover out of this process's session and group, so that
  // neither the end of this process nor its terminal end it.
  auto pid = spawnIn(
      {"/usr/bin/setsid", "-f", kShell, "-c", "sleep 3; rm -rf -- \"$1\"", "sh", dir}, "/", true);
  if (!pid.ok()) return pid.error();
  // setsid -f forks the remover and ends at once.
  waitExit(*pid);
  return {};
}

}  // namespace zevrin::install
