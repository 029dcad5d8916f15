// Test harness for the agent as a process: a scriptable WebSocket server
// (plain or TLS), an HTTP CONNECT proxy, a throw-away certificate authority
// and the agent program with its output captured line by line.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A certificate authority and one server certificate, as PEM files.
struct TestCA {
  std::string caFile, certFile, keyFile;
  // Creates them in dir for the given DNS names.
  static TestCA create(const std::string& dir, const std::vector<std::string>& names);
};

// One accepted WebSocket connection, driven synchronously by its handler.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // The next text message; nullopt when the connection ended.
  virtual std::optional<std::string> read() = 0;
  virtual bool write(const std::string& text) = 0;
  virtual bool writeBinary(const std::string& bytes) = 0;
  virtual void close() = 0;
  virtual std::string target() const = 0;  // the request path
};

// Accepts WebSocket connections on 127.0.0.1 and runs handler(conn) on a
// thread per connection.
class ScriptServer {
 public:
  using Handler = std::function<void(ServerConn&)>;
  explicit ScriptServer(Handler h, const TestCA* tls = nullptr);
  ~ScriptServer();
  uint16_t port() const { return port_; }
  std::string url() const;  // ws://127.0.0.1:port or wss://...
  int accepted() const { return accepted_.load(); }
  std::vector<Clock::time_point> acceptTimes();

 private:
  void acceptLoop();
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::vector<int> fds_;
  std::list<std::thread> conns_;
  std::thread thread_;
};

// An HTTP CONNECT proxy that tunnels every request to 127.0.0.1:targetPort
// and records the request lines it saw.
class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t targetPort);
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  std::vector<std::string> requests();

 private:
  void acceptLoop();
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0, target_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::list<std::thread> conns_;
  std::thread thread_;
};

// The agent program as a child process, its standard output and error merged
// and collected line by line; its standard input is a pipe from the test.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Another program of the build (e.g. signalBinary()).
  AgentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ~AgentProcess();
  // Waits until a line matches; returns it.
  std::optional<std::string> waitLine(const std::string& regex,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; its exit code, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill();
  // Sends sig (SIGTERM, SIGINT, ...) to the process.
  void signal(int sig);
  // Writes text and a line break to its standard input; false if it is gone.
  bool writeLine(const std::string& text);
  // Ends its standard input.
  void closeInput();
  std::string output();
  std::vector<std::pair<Clock::time_point, std::string>> lines();
  // The process while it runs; -1 once it has ended.
  pid_t pid() const { return pid_; }
  // From /proc/PID/status: the resident memory now ("VmRSS") and at its
  // peak ("VmHWM"), in KiB; -1 when the process is gone.
  long memoryKiB(const char* field = "VmRSS") const;

 private:
  void readLoop();
  void start(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;  // its standard input
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::string partial_;
  bool eof_ = false;
  int status_ = -1;
  std::thread reader_;
};

// The most resident memory (VmHWM) that the agent may reach in the hostile
// tests. It idles at about 15 MB and peaks below 50 MB in them, two
// sessions included; what the floods reach when the agent keeps them
// without limit is far above (1.7 GB for approved requests with their ICE
// lists). AddressSanitizer's shadow, red zones and quarantine take two to
// five times as much memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMaxResidentKiB = 500 * 1024;
#else
inline constexpr long kMaxResidentKiB = 200 * 1024;
#endif

std::string agentBinary();
std::string signalBinary();
// Reads "id" out of an identity file.
std::string readFileText(const std::string& path);

// The server's half of a technician's session by ID and password, on c: the
// "connect" for sid (password "abcdefgh", technician name), browser's offer
// (the JSON string of its "OFFER" line), and the agent's answer handed back
// to browser (technician.mjs). Other messages of the agent are passed over.
// False when the connection ended or the agent refused.
bool connectTechnician(ServerConn& c, const std::string& sid, const std::string& name,
                       const std::string& offerJson, AgentProcess& browser);

}  // namespace zt
