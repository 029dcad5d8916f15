// The server as Unix-domain sockets: one thread accepts clients and reads
// their requests without blocking (poll), each complete request is answered
// on a task of its own.
#include "local/pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "local/linux/owned_fd.h"
#include "local/linux/pipe_listener.h"

namespace zevrin::local {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// How long accepting rests when the process is out of descriptors.
constexpr milliseconds kAcceptPause{100};

int pollTimeout(steady_clock::time_point now, steady_clock::time_point until) {
  if (until == steady_clock::time_point::max()) return -1;
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// Writes all of bytes before the deadline; false when it could not.
bool writeAll(int fd, std::string_view bytes, steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto now = steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, pollTimeout(now, deadline)) < 0 && errno != EINTR) return false;
  }
  return true;
}

// A client whose request is still being read.
struct Reading {
  OwnedFd fd;
  PeerCred peer;
  steady_clock::time_point deadline;
  LineReader reader{kMaxRequestLine};
};

}  // namespace

struct PipeServer::Impl {
  Impl(Options o, PipeHandler h)
      : opt(std::move(o)),
        handler(std::move(h)),
        wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run();
  void serve(PipeListener& listener);
  void answer(OwnedFd fd, PeerCred peer, std::string line, steady_clock::time_point deadline);
  void wake();
  // Waits until stop() or until d has passed.
  void sleepAwake(milliseconds d);

  const Options opt;
  const PipeHandler handler;
  OwnedFd wakeFd;  // an eventfd: stop() and finished answers wake the loop
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  std::atomic<size_t> clients{0};
  // The threads, started and joined by start() and stop() only: the
  // serving thread, and one task per answer under way.
  Thread loop;
  TaskGroup answers;
};

PipeServer::PipeServer(Options opt, PipeHandler handler)
    : impl_(std::make_unique<Impl>(std::move(opt), std::move(handler))) {}

PipeServer::~PipeServer() {
  stop();
}

void PipeServer::start() {
  if (impl_->loop.joinable() || impl_->stopping) return;
  impl_->loop = Thread([impl = impl_.get()] { impl->run(); });
}

void PipeServer::stop() {
  impl_->stopping = true;
  impl_->wake();
  impl_->loop.join();
  // No answer starts once the loop has ended.
  impl_->answers.joinAll();
}

bool PipeServer::serving() const {
  return impl_->serving.load();
}

size_t PipeServer::clients() const {
  return impl_->clients.load();
}

void PipeServer::Impl::wake() {
  uint64_t one = 1;
  // A full counter wakes the loop as well.
  if (::write(wakeFd.get(), &one, sizeof one) < 0) return;
}

void PipeServer::Impl::sleepAwake(milliseconds d) {
  pollfd p{wakeFd.get(), POLLIN, 0};
  auto until = steady_clock::now() + d;
  while (!stopping) {
    auto now = steady_clock::now();
    if (now >= until) return;
    ::poll(&p, 1, pollTimeout(now, until));
    uint64_t n;
    while (::read(wakeFd.get(), &n, sizeof n) > 0) {
    }
  }
}

void PipeServer::Impl::run() {
  std::unique_ptr<PipeListener> listener;
  while (!stopping) {
    auto claimed = PipeListener::claim(opt.path, opt.access);
    if (claimed.ok()) {
      listener = std::move(*claimed);
      break;
    }
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(opt.retryDelay).count();
    logf("Kanal %s: %s – ponovno za %lld s", opt.path.c_str(), claimed.error().text().c_str(),
         secs);
    sleepAwake(opt.retryDelay);
  }
  if (!listener) return;
  serving = true;
  serve(*listener);
  serving = false;
  // The listener goes here, so the socket file is gone when stop() returns.
}

void PipeServer::Impl::serve(PipeListener& listener) {
  std::list<Reading> reading;
  std::vector<pollfd> fds;
  std::vector<std::list<Reading>::iterator> polled;
  auto acceptFrom = steady_clock::time_point::min();
  char buf[kMaxRequestLine];

  while (!stopping) {
    auto now = steady_clock::now();
    // Clients out of time are dropped without an answer.
    for (auto it = reading.begin(); it != reading.end();) {
      if (it->deadline <= now) {
        it = reading.erase(it);
        --clients;
      } else {
        ++it;
      }
    }

    fds.clear();
    polled.clear();
    fds.push_back({wakeFd.get(), POLLIN, 0});
    bool room = clients < opt.maxClients;
    bool accepting = room && now >= acceptFrom;
    if (accepting) fds.push_back({listener.fd(), POLLIN, 0});
    // Finished answers wake the loop when there is room again.
    auto until = room && !accepting ? acceptFrom : steady_clock::time_point::max();
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      fds.push_back({it->fd.get(), POLLIN, 0});
      polled.push_back(it);
      until = std::min(until, it->deadline);
    }
    if (::poll(fds.data(), fds.size(), pollTimeout(now, until)) < 0) {
      if (errno == EINTR) continue;
      logf("Kanal %s: poll: %s", opt.path.c_str(), sysErrorText(errno).c_str());
      sleepAwake(kAcceptPause);
      continue;
    }
    if (fds[0].revents) {
      uint64_t n;
      while (::read(wakeFd.get(), &n, sizeof n) > 0) {
      }
    }

    // Requests: read what has come, hand complete lines to their answer.
    size_t first = accepting ? 2 : 1;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!fds[first + i].revents) continue;
      auto it = polled[i];
      bool drop = false;
      for (;;) {
        ssize_t n = ::read(it->fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {  // the client went, or broke the connection
          drop = true;
          break;
        }
        auto state = it->reader.feed(std::string_view(buf, static_cast<size_t>(n)));
        if (state == LineReader::State::TooLong) {
          drop = true;
          break;
        }
        if (state == LineReader::State::Done) {
          auto fd = std::make_shared<OwnedFd>(std::move(it->fd));
          answers.spawn(
              [this, fd, peer = it->peer, line = it->reader.line(), deadline = it->deadline] {
                answer(std::move(*fd), peer, line, deadline);
              });
          reading.erase(it);
          break;
        }
      }
      if (drop) {
        reading.erase(it);
        --clients;
      }
    }

    // New clients, as many as may be served.
    if (accepting && fds[1].revents) {
      while (clients < opt.maxClients) {
        OwnedFd c(::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.valid()) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors or memory: rest a moment rather than spin.
          if (errno != EAGAIN) acceptFrom = steady_clock::now() + kAcceptPause;
          break;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
        // Not root on a root-only channel: closed without a word.
        if (opt.access == PipeAccess::RootOnly && cred.uid != 0) continue;
        reading.push_back(Reading{std::move(c), PeerCred{cred.pid, cred.uid, cred.gid},
                                  steady_clock::now() + opt.exchangeTimeout});
        ++clients;
      }
    }
  }
  clients -= reading.size();
}

void PipeServer::Impl::answer(OwnedFd fd, PeerCred peer, std::string line,
                              steady_clock::time_point deadline) {
  auto req = decodeRequest(line);
  if (req.ok()) {
    if (opt.access == PipeAccess::EveryLocalUser && opt.sessions)
      req->sameSession = inConsoleSession(*opt.sessions, peer);
    pipeResponse resp = handler(*req);
    // An answer that comes after the deadline is not sent.
    if (steady_clock::now() < deadline) writeAll(fd.get(), responseLine(resp), deadline);
  }
  fd.reset();
  --clients;
  wake();
}

}  // namespace zevrin::local
