/*
 * Sends one command over a Unix-domain socket and returns the decoded reply. queryPipeAt() calls
 * exchange(), which connects, writes the request line and reads until LineReader has a full line.
 * The socket is non-blocking, so whenever it is not ready, waitFor() waits against a deadline
 * shared by writing and reading.
 */
#include "local/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/files.h"
#include "local/linux/owned_fd.h"
#include "local/linux/socket_address.h"

namespace zevrin::local {

using std::chrono::steady_clock;

const Error& errNoPipeServer() {
  static const Error e = Error::make("kanal nitko ne poslužuje");
  return e;
}

const Error& errPipeTimeout() {
  static const Error e = Error::make("kanal nije odgovorio na vrijeme");
  return e;
}

namespace {

// Waits for events on fd until the deadline; false when it passed.
Result<bool> waitFor(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    auto now = steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd, events, 0};
    // Rounded up: with 0.4 ms left, poll waits 1 ms, while rounding down to 0 would spin until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r > 0) return true;
    // A timeout or an interrupting signal goes round again, and the clock decides whether time is
    // up.
    if (r < 0 && errno != EINTR) return Error::make("poll: " + sysErrorText(errno));
  }
}

Error closedEarly(const std::string& path) {
  return Error::make(path + ": kanal je zatvoren bez odgovora");
}

Result<pipeResponse> exchange(const std::string& path, const std::string& cmd) {
  // Set once, so a slow write leaves less time for the reply.
  auto deadline = steady_clock::now() + kQueryTimeout;
  auto addr = unixAddress(path);
  if (!addr.ok()) return addr.error();
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::make("socket: " + sysErrorText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved at once, because building the text may change errno.
    int err = errno;
    std::string text = path + ": " + sysErrorText(err);
    // Either there is no socket file or nobody listens on it; both carry errNoPipeServer() so
    // callers can tell them from other failures.
    if (err == ENOENT || err == ECONNREFUSED) return Error::withText(text, errNoPipeServer());
    return Error::make(text);
  }

  pipeRequest req;
  req.Cmd = cmd;
  std::string out = requestLine(req);
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part: if 60 of 100 bytes go out, the last 40 are tried next.
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return closedEarly(path);
    if (n < 0 && errno != EAGAIN) return Error::make(path + ": " + sysErrorText(errno));
    auto ready = waitFor(fd.get(), POLLOUT, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error::wrap(path, errPipeTimeout());
  }

  LineReader reader(kMaxResponseLine);
  char buf[16384];
  while (reader.state() == LineReader::State::More) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      reader.feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    // A server that drops a client before it has read all of its request
    // resets the connection instead of closing it.
    if (n == 0 || errno == ECONNRESET) return closedEarly(path);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::make(path + ": " + sysErrorText(errno));
    auto ready = waitFor(fd.get(), POLLIN, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error::wrap(path, errPipeTimeout());
  }
  // The loop also ends when the line exceeds the limit, so this must be ruled out before decoding.
  if (reader.state() == LineReader::State::TooLong)
    return Error::make(path + ": odgovor je dulji od " + std::to_string(kMaxResponseLine) +
                       " bajtova");
  return decodeResponse(reader.line());
}

}  // namespace

std::pair<pipeResponse, Error> queryPipeAt(const std::string& path, const std::string& cmd) {
  auto r = exchange(path, cmd);
  if (!r.ok()) return {pipeResponse{}, r.error()};
  // A refusal by the server becomes the error while the response is still returned beside it; it
  // is built before the response is moved from.
  Error refusal = r->Error.empty() ? Error() : Error::make(r->Error);
  return {std::move(*r), refusal};
}

}  // namespace zevrin::local
