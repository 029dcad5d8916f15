// 10,000 agents enrolling on the reference server, against 10,000 plain
// writes of a state file in the same run, and how long an ordinary request
// (the console page) waits while they come, against the same request on an
// idle server. Prints both ratios. Opens sockets: run it in a network
// namespace (make bench_signal_registration).
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "proto/msg.h"
#include "signal/server.h"
#include "signal/store.h"

namespace zevrin::signal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 10000;
// Agents registering at the same time, each one device after another on its
// own connection.
constexpr int kAgents = 50;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The baseline: kDevices writes of a state file that holds one device.
double plainWrites(const std::string& dir) {
  std::string path = dir + "/plain.json";
  auto st = DeviceStore::load(path);
  if (!st.ok()) return 0;
  Device& d = st->create();
  d.secretHash = sha256Hex("tajna");
  d.name = "racunalo-1";
  d.lastSeen = "2026-01-01T00:00:00Z";
  auto start = Clock::now();
  for (int i = 0; i < kDevices; ++i) {
    if (Error e = st->save(); !e.ok()) {
      std::fprintf(stderr, "state file: %s\n", e.text().c_str());
      return 0;
    }
  }
  return seconds(Clock::now() - start);
}

// One agent: registers n new devices, one after another.
void enrol(uint16_t port, int n, std::atomic<int>& done) {
  net::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) ws.handshake("127.0.0.1", "/ws/agent", ec);
  if (ec) {
    std::fprintf(stderr, "agent: %s\n", ec.message().c_str());
    return;
  }
  proto::Msg reg;
  reg.Type = "register";
  reg.OS = "windows/amd64";
  reg.Version = "0.6.6";
  ws.text(true);
  beast::flat_buffer buf;
  for (int i = 0; i < n; ++i) {
    reg.Name = "racunalo-" + std::to_string(i);
    ws.write(net::buffer(proto::encode(reg)), ec);
    // Messages other than "registered" (pings come as control frames).
    for (;;) {
      buf.clear();
      if (!ec) ws.read(buf, ec);
      if (ec) {
        std::fprintf(stderr, "agent: %s\n", ec.message().c_str());
        return;
      }
      if (beast::buffers_to_string(buf.data()).find("\"registered\"") != std::string::npos) break;
    }
    ++done;
  }
  ws.close(beast::websocket::close_code::normal, ec);
}

// The time of one GET / on a fresh connection.
double pageTime(uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  auto start = Clock::now();
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.keep_alive(false);
  if (!ec) beast::http::write(s, req, ec);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  if (!ec) beast::http::read(s, buf, res, ec);
  if (ec || res.result_int() != 200) std::fprintf(stderr, "page: %s\n", ec.message().c_str());
  return seconds(Clock::now() - start);
}

// The share q (0.5: median) of v.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

int run() {
  std::string dir = (std::filesystem::temp_directory_path() / ("zevrin-bench-" + randomHex(6)));
  std::filesystem::create_directories(dir);
  if (Error e = writeFileAtomic(dir + "/index.html", "<p>konzola</p>"); !e.ok()) return 1;
  // The server's lines would drown the figures.
  logging::setOutput(std::make_shared<logRing>());

  double plain = plainWrites(dir);

  Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.statePath = dir + "/state.json";
  cfg.webDir = dir;
  cfg.enrol.burst = 0;  // all agents come from one address
  auto srv = Server::start(cfg);
  if (!srv.ok()) {
    std::fprintf(stderr, "server: %s\n", srv.error().text().c_str());
    return 1;
  }
  uint16_t port = (*srv)->port();
  std::thread serving([&] { (*srv)->run(); });

  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(pageTime(port));

  std::atomic<int> done{0};
  auto start = Clock::now();
  std::vector<std::thread> agents;
  std::atomic<int> ended{0};
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, n = kDevices / kAgents + (a < kDevices % kAgents)] {
      enrol(port, n, done);
      ++ended;
    });
  }
  std::vector<double> busy;
  while (ended < kAgents && Clock::now() - start < std::chrono::minutes(5)) {
    busy.push_back(pageTime(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : agents) t.join();
  double registering = seconds(Clock::now() - start);
  (*srv)->stop();
  serving.join();

  auto st = DeviceStore::load(cfg.statePath);
  size_t stored = st.ok() ? st->devices().size() : 0;
  std::filesystem::remove_all(dir);
  if (done != kDevices || stored != size_t(kDevices) || plain <= 0) {
    std::fprintf(stderr, "registered %d, stored %zu of %d\n", done.load(), stored, kDevices);
    return 1;
  }
  std::printf("%d registrations (%d agents at once): %.2f s, %.0f/s\n", kDevices, kAgents,
              registering, kDevices / registering);
  std::printf("%d plain state-file writes: %.2f s, %.0f/s\n", kDevices, plain, kDevices / plain);
  std::printf("time ratio registrations/plain writes %.2f\n", registering / plain);
  double idleMedian = quantile(idle, 0.5);
  std::printf("GET / idle: median %.2f ms\n", idleMedian * 1e3);
  std::printf("GET / while registering (%zu requests):", busy.size());
  for (auto [name, q] : {std::pair{"median", 0.5}, {"p99", 0.99}, {"max", 1.0}}) {
    double t = quantile(busy, q);
    std::printf(" %s %.2f ms (%.1f x idle)", name, t * 1e3, t / idleMedian);
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace zevrin::signal

int main() {
  return zevrin::signal::run();
}
