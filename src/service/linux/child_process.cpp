// Children by fork and exec. Between the two only async-signal-safe calls
// run (the service has threads): everything the child needs is prepared
// before the fork. The child waits on a pipe until the parent has put it in
// its process group, like a process created suspended, and reports a failed
// exec through a second pipe that the exec closes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "service/child.h"

namespace zevrin::service {

namespace {

using namespace std::chrono_literals;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class LinuxChild : public ChildProcess {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  ~LinuxChild() override {
    if (!reaped_) terminate(0ms);
  }
  pid_t pid() const override { return pid_; }

  std::optional<int> poll() override {
    if (reaped_) return code_;
    siginfo_t info{};
    // Seen without reaping first, so that the group can still be named.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
      return std::nullopt;
    reap();
    return code_;
  }

  void terminate(std::chrono::milliseconds limit) override {
    if (reaped_) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0)
        break;
      std::this_thread::sleep_for(10ms);
    }
    reap();
  }

 private:
  // Kills what is left of the group while the leader's ID still names it,
  // then collects the leader.
  void reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    code_ = exitCodeOf(status);
    reaped_ = true;
  }

  pid_t pid_;
  bool reaped_ = false;
  int code_ = 0;
};

struct ExecFailure {
  int stage;  // 1 credentials, 2 folder, 3 exec
  int err;
};

[[noreturn]] void failChild(int fd, int stage) {
  ExecFailure f{stage, errno};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawnChild(const ChildSpec& spec) {
  const std::string logName = std::filesystem::path(spec.logPath).filename().string();
  logging::rotateLog(spec.logPath);
  Fd log(::open(spec.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.get() < 0) return Error::wrap(logName, Error::make(sysErrorText(errno)));
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return sysError("/dev/null", errno);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::vector<gid_t> groups;
  if (spec.user) {
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(spec.user->name.c_str(), spec.user->gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(spec.user->name.c_str(), spec.user->gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
    if (groups.empty()) groups.push_back(spec.user->gid);
  }

  int go[2], report[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd goRead(go[0]), goWrite(go[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd reportRead(report[0]), reportWrite(report[1]);

  const pid_t parent = ::getpid();
  const char* dir = spec.dir.empty() ? "/" : spec.dir.c_str();
  const SessionUser* user = spec.user ? &*spec.user : nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork", errno);
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    ::setpgid(0, 0);
    // The parent's ends: the wait below sees the parent's end close.
    ::close(goWrite.get());
    ::close(reportRead.get());
    char c = 0;
    // Until the parent says go; its end closes when it gives up on us.
    while (::read(goRead.get(), &c, 1) < 0 && errno == EINTR) {
    }
    if (c != 'g') ::_exit(127);
    if (user) {
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::setresgid(user->gid, user->gid, user->gid) != 0 ||
          ::setresuid(user->uid, user->uid, user->uid) != 0)
        failChild(reportWrite.get(), 1);
    }
    // After the change of identity, which clears it: the child ends with
    // the thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    if (::chdir(dir) != 0) failChild(reportWrite.get(), 2);
    ::execve(argv[0], argv.data(), envp.data());
    failChild(reportWrite.get(), 3);
  }

  // Also puts the child into its group from this side, so that the group
  // exists whichever of the two runs first.
  ::setpgid(pid, pid);
  auto child = std::make_unique<LinuxChild>(pid);
  goRead.reset();
  reportWrite.reset();
  char g = 'g';
  if (::write(goWrite.get(), &g, 1) != 1) {
    child->terminate(0ms);
    return sysError("pipe", errno);
  }
  goWrite.reset();
  ExecFailure f{};
  ssize_t n;
  while ((n = ::read(reportRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    child->poll();
    const char* what = f.stage == 1   ? "promjena korisnika"
                       : f.stage == 2 ? dir
                                      : spec.program.c_str();
    return sysError(what, f.err);
  }
  return std::unique_ptr<ChildProcess>(std::move(child));
}

}  // namespace zevrin::service
