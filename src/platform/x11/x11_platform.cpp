#include "platform/x11/x11_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/xconn.h"

extern char** environ;

namespace zevrin {

namespace {

using namespace std::chrono_literals;

// Serialises every monitor enumeration of the process.
std::mutex& displaysMu() {
  static std::mutex mu;
  return mu;
}

// Runs argv (no shell, no path search) with standard input and error on
// /dev/null and waits for it, at most timeout. Its standard output goes to
// out (up to 4 KiB) when given, else to /dev/null.
Error runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 std::string* out = nullptr) {
  std::string what = join(argv, " ");
  if (argv.empty()) return Error::make("prazna naredba");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Only our end reads without blocking; the command writes as usual.
  if (out && (pipe2(pipeFds, O_CLOEXEC) != 0 || fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0)) {
    Error e = Error::make(what + ": " + sysErrorText(errno));
    for (int fd : pipeFds)
      if (fd >= 0) ::close(fd);
    return e;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  initSpawnAttr(attr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out) ::close(pipeFds[1]);
  auto readOut = [&] {
    if (!out) return;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
      out->append(buf, std::min(size_t(n), size_t(4096) - std::min(out->size(), size_t(4096))));
  };
  struct CloseRead {
    int fd;
    ~CloseRead() {
      if (fd >= 0) ::close(fd);
    }
  } closeRead{pipeFds[0]};
  if (rc != 0) return Error::make(what + ": " + sysErrorText(rc));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    readOut();
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error::make(what + ": " + sysErrorText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Error::make(what + ": nije završila na vrijeme");
    }
    std::this_thread::sleep_for(10ms);
  }
  readOut();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return Error::make(sprintf("%s: izlazni status %d", what.c_str(), WEXITSTATUS(status)));
  return Error::make(sprintf("%s: signal %d", what.c_str(), WTERMSIG(status)));
}

// Runs one locker: its command, then its check until the session says it
// is locked.
Error runLocker(const X11Options& o, const X11Options::Locker& l) {
  if (Error e = runCommand(l.command, o.lockTimeout); !e.ok()) return e;
  if (l.check.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + o.lockCheckTimeout;
  Error last;
  for (;;) {
    std::string out;
    last = runCommand(l.check, o.lockTimeout, &out);
    if (last.ok() && trimSpace(out) == l.locked) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string what = join(l.command, " ") + ": sesija se nije zaključala";
  return last.ok() ? Error::make(what) : Error::make(what + " (" + last.text() + ")");
}

class X11Platform : public platform {
 public:
  explicit X11Platform(X11Options o)
      : opts_(std::move(o)),
        name_(x11::displayName(opts_.display)),
        injector_(name_),
        modes_(opts_.stateDir) {}

  ~X11Platform() override {
    if (input_.started())
      input_
          .run([this] {
            injector_.close();
            return Error();
          })
          .ignore();
    input_.stop();
  }

  Result<std::vector<Display>> Displays() override {
    std::lock_guard<std::mutex> scan(displaysMu());
    std::lock_guard<std::mutex> lock(connMu_);
    if (auto e = ensureConn(); !e.ok()) return e;
    return x11::listDisplays(conn_);
  }

  Error Init() override {
    std::lock_guard<std::mutex> lock(connMu_);
    return conn_.open(name_);
  }

  Error Key(const std::string& name, bool down) override {
    return input_.run([&] { return injector_.key(name, down); });
  }

  // Runs on the caller's thread: a locker may take seconds, and input and
  // resolution changes of other sessions go on meanwhile.
  Error Lock() override {
    std::vector<std::string> failed;
    for (const auto& l : opts_.lockers) {
      Error e = runLocker(opts_, l);
      if (e.ok()) return {};
      failed.push_back(e.text());
    }
    if (failed.empty()) failed.push_back("nema naredbe za zaključavanje");
    return Error::make("zaključavanje: " + join(failed, "; "));
  }

  Result<std::vector<Mode>> Modes(const Display& d) override {
    std::lock_guard<std::mutex> lock(connMu_);
    if (auto e = ensureConn(); !e.ok()) return e;
    return x11::listModes(conn_, d.Name);
  }

  Error MouseButton(int64_t button, bool down) override {
    return input_.run([&] { return injector_.mouseButton(button, down); });
  }

  Error MouseMove(const Display& d, int64_t x, int64_t y) override {
    return input_.run([&] { return injector_.mouseMove(d, x, y); });
  }

  Result<std::unique_ptr<capturer>> NewCapturer() override {
    const char* env = std::getenv("ZEVRIN_CAPTURE");
    bool plainOnly = env && equalFold(env, "gdi");
    return std::unique_ptr<capturer>(std::make_unique<x11::X11Capturer>(name_, plainOnly));
  }

  Error SetMode(const Display& d, int64_t w, int64_t h) override {
    return input_.run([&]() -> Error {
      auto c = injector_.conn();
      if (!c.ok()) return c.error();
      return modes_.setMode(**c, d.Name, w, h);
    });
  }

  void SetTitle(const std::string& text) override {
    if (!isatty(STDOUT_FILENO)) return;
    // Control characters (C0, DEL and C1, which 8-bit terminals read as
    // ESC sequences too) would end the sequence or start another.
    std::string seq = "\x1b]0;" + escapeControls(text) + "\x07";
    ssize_t n = ::write(STDOUT_FILENO, seq.data(), seq.size());
    (void)n;
  }

  // Batch by batch, each a request of its own: input of other sessions runs
  // between them, and the wait for a key code to become free again is
  // spent here, not on the input thread. One text at a time, so that the
  // texts of two sessions never mix.
  Error Text(const std::string& text) override {
    x11::Typing typing(text);
    if (typing.done()) return {};
    std::lock_guard<std::mutex> oneText(textMu_);
    while (!typing.done()) {
      if (Error e = input_.run([&] { return injector_.typeBatch(typing); }); !e.ok()) return e;
      std::this_thread::sleep_until(typing.notBefore());
    }
    return {};
  }

  Error Wheel(int64_t dx, int64_t dy) override {
    return input_.run([&] { return injector_.wheel(dx, dy); });
  }

 private:
  // With connMu_ held: the platform's own connection, opened again when lost.
  Error ensureConn() {
    if (conn_.broken()) conn_.close();
    if (!conn_.isOpen()) return conn_.open(name_);
    return {};
  }

  X11Options opts_;
  const std::string name_;  // the display of every connection, fixed at creation
  std::mutex connMu_;
  x11::XConn conn_;
  std::mutex textMu_;  // held while a text is typed
  // Used on the input thread only.
  x11::Injector injector_;
  x11::ModeChanger modes_;
  x11::InputThread input_;  // last: joined before the parts it uses go
};

}  // namespace

std::shared_ptr<platform> newX11Platform(const std::string& stateDir) {
  X11Options o;
  o.stateDir = stateDir;
  return newX11Platform(o);
}

std::shared_ptr<platform> newX11Platform(const X11Options& o) {
  return std::make_shared<X11Platform>(o);
}

}  // namespace zevrin
