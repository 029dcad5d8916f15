/*
 * Starts a program with posix_spawn and collects its output through a pipe until it ends or its
 * time runs out. runCaptured first reads until end of file, a timeout or the program's end, then
 * reaps the program if that has not happened yet, and last turns the wait status into an outcome.
 * The done flag records that the pid has been reaped; after that it must be neither waited for nor
 * killed, since the system may give the number to another process.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

extern char** environ;

namespace zevrin {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Reaps pid if it has ended; true then, with its status.
bool reaped(pid_t pid, int& status, bool wait) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void append(std::string& out, const char* p, size_t n) {
  // Output past the limit is dropped, but the caller keeps reading, so the program does not block
  // on a full pipe. With 1048000 bytes held, 576 more fit.
  if (out.size() < kMaxProcessOutput) out.append(p, std::min(n, kMaxProcessOutput - out.size()));
}

}  // namespace

void initSpawnAttr(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<ProcessOutcome> runCaptured(const std::vector<std::string>& argv,
                                   const ProcessOptions& opt) {
  if (argv.empty()) return Error::make("nema programa za pokretanje");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envText.emplace_back(*e);
  for (const auto& e : opt.extraEnv) envText.push_back(e);
  // The pointers are taken only once envText is complete: growing the vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::make(argv[0] + ": " + sysErrorText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (opt.stdoutOnly) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  posix_spawnattr_t attr;
  initSpawnAttr(attr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error::make(argv[0] + ": " + sysErrorText(rc));
  }

  ProcessOutcome out;
  const bool limited = opt.timeout.count() > 0;
  const auto deadline = SteadyClock::now() + opt.timeout;
  int status = 0;
  bool done = false;  // reaped
  bool eof = false;
  char buf[8192];
  // End of file arrives only when no process holds a write end any more, which is why the parent
  // has closed its own. The 50 ms limit on each poll leaves room to notice that the program itself
  // has ended.
  while (!eof) {
    int wait = 50;
    if (limited) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // The cast cuts to whole milliseconds, so 0.4 ms left counts as 0 and the time is up.
      if (left.count() <= 0) {
        out.timedOut = true;
        break;
      }
      wait = static_cast<int>(std::min<int64_t>(wait, left.count()));
    }
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    int n = ::poll(&p, 1, wait);
    if (n > 0) {
      ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r > 0) {
        append(out.output, buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || errno != EINTR) eof = true;
      continue;
    }
    // The program may have ended while something it started keeps the pipe
    // open: take what is there and stop reading.
    if (reaped(pid, status, false)) {
      done = true;
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      // The program was reaped before this, so all it wrote is already in the pipe. Non-blocking
      // mode makes read fail once the pipe is empty instead of waiting for another writer.
      for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;)
        append(out.output, buf, static_cast<size_t>(r));
      break;
    }
  }
  ::close(fds[0]);
  while (!done) {
    // The pid is not reaped yet, so it still belongs to this child. The wait after SIGKILL blocks,
    // so no zombie remains.
    if (out.timedOut) {
      ::kill(pid, SIGKILL);
      done = reaped(pid, status, true);
      break;
    }
    if (reaped(pid, status, false)) {
      done = true;
      break;
    }
    if (limited && SteadyClock::now() >= deadline) {
      out.timedOut = true;
      continue;
    }
    ::usleep(10000);
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else {
    out.exitCode = -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return out;
}

}  // namespace zevrin
