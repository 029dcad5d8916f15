// A client of the local channels for the tests, as a process of its own
// (it may run as another user):
//   query PATH CMD     one exchange through queryPipeAt; prints the answer
//   hostile PATH KIND  misbehaves (garbage, oversize, half, silent, hangup)
//                      and reports what came back
//   flood PATH N       opens N connections at once and holds them until a
//                      line comes on standard input
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "local/pipe_client.h"

using namespace zevrin;
using namespace zevrin::local;

namespace {

int connectTo(const std::string& path, bool nonblocking) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int query(const std::string& path, const std::string& cmd) {
  auto [resp, err] = queryPipeAt(path, cmd);
  std::printf("answer: %s\n", encode(resp).c_str());
  std::printf("error: %s\n", err.ok() ? "none" : err.text().c_str());
  std::printf("no-server: %s\n", err.is(errNoPipeServer()) ? "yes" : "no");
  std::printf("timeout: %s\n", err.is(errPipeTimeout()) ? "yes" : "no");
  return 0;
}

int hostile(const std::string& path, const std::string& kind) {
  std::string bytes;
  if (kind == "garbage")
    bytes = std::string("\x00\xff{\"cmd\":\n", 10);
  else if (kind == "oversize")
    bytes = "{\"cmd\":\"" + std::string(2000, 'a') + "\"}\n";
  else if (kind == "half")
    bytes = "{\"cmd\":\"sta";
  else if (kind == "hangup")
    bytes = "{\"cmd\":\"status\"}\n";
  else if (kind != "silent")
    return 2;
  int fd = connectTo(path, false);
  if (fd < 0) {
    std::printf("connect: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
    std::printf("send: %s\n", std::strerror(errno));
  if (kind == "hangup") {
    ::close(fd);
    std::printf("end: hung up\n");
    return 0;
  }
  // What the server sends before it closes, waiting at most 15 s.
  size_t got = 0;
  const char* end = "timeout";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    end = n == 0 ? "eof" : (errno == ECONNRESET ? "reset" : std::strerror(errno));
    break;
  }
  std::printf("got: %zu bytes\n", got);
  std::printf("end: %s\n", end);
  ::close(fd);
  return 0;
}

int flood(const std::string& path, int n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> fds;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (static_cast<int>(fds.size()) < n && std::chrono::steady_clock::now() < deadline) {
    int fd = connectTo(path, true);
    if (fd >= 0) {
      fds.push_back(fd);
    } else if (errno == EAGAIN) {  // the queue is full for now
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::printf("connect: %s\n", std::strerror(errno));
      break;
    }
  }
  std::printf("connected %zu\n", fds.size());
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) {
    // The test has gone: close anyway.
  }
  for (int fd : fds) ::close(fd);
  std::printf("closed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "query") return query(a[1], a[2]);
  if (a.size() == 3 && a[0] == "hostile") return hostile(a[1], a[2]);
  if (a.size() == 3 && a[0] == "flood") return flood(a[1], std::stoi(a[2]));
  std::fprintf(stderr, "usage: local_test_client query|hostile|flood PATH ARG\n");
  return 2;
}
