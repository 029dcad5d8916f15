/*
 * Gives the tests the surroundings of an agent process: certificates on disk, a scripted WebSocket
 * server, a tunnelling proxy, and the child process itself. The server and the proxy each run one
 * accept thread plus one blocking thread per connection, and their destructors must wake and join
 * these in order. The child's merged output goes through a pipe to a reader thread, which splits
 * it into lines under a mutex; waitLine() and wait() sleep on the condition variable that this
 * thread signals. connectTechnician() ties the two sides together by passing an offer and its
 * answer between a server connection and a second child process.
 */
#include "harness.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zt {

// ---- certificates

namespace {

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

// Must run before X509_sign(), because the signature covers the extensions. X509_add_ext() stores
// a copy, so the extension made here is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns, signs and frees. With a null issuer it
// names itself as issuer, which makes the root.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the first version with extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until a day from now, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return c;
}

// Either pointer may be null and is then left out of the file. The key is written unencrypted, so
// loading it needs no passphrase.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCA TestCA::create(const std::string& dir, const std::vector<std::string>& names) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Zevrin test CA", nullptr, nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, names.empty() ? "localhost" : names[0].c_str(), ca, caKey, 2);
  std::string san;
  for (auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  san += ",IP:127.0.0.1";
  addExt(cert, ca, NID_subject_alt_name, san.c_str());
  addExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  X509_sign(cert, caKey, EVP_sha256());

  // Only the CA's certificate is saved, not its key, so nothing more can be issued from this CA
  // once the function returns.
  TestCA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(out.caFile, ca, nullptr);
  writePem(out.certFile, cert, nullptr);
  writePem(out.keyFile, nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return out;
}

// ---- WebSocket server

namespace {

// Turns Beast's exceptions into nullopt or false, so that a handler can end its loops normally
// when the peer goes away. It holds only a reference to the stream and must not outlive the
// serve() call that made it.
template <class Stream>
class ConnImpl : public ServerConn {
 public:
  ConnImpl(Stream& s, std::string target) : ws_(s), target_(std::move(target)) {}
  std::optional<std::string> read() override {
    try {
      beast::flat_buffer buf;
      ws_.read(buf);
      return beast::buffers_to_string(buf.data());
    } catch (...) {
      return std::nullopt;
    }
  }
  bool write(const std::string& text) override {
    try {
      // The stream remembers its message type, so both write methods set it each time; otherwise a
      // text after a binary message would go out as binary.
      ws_.text(true);
      ws_.write(asio::buffer(text));
      return true;
    } catch (...) {
      return false;
    }
  }
  bool writeBinary(const std::string& bytes) override {
    try {
      ws_.binary(true);
      ws_.write(asio::buffer(bytes));
      return true;
    } catch (...) {
      return false;
    }
  }
  void close() override {
    beast::error_code ec;
    ws_.close(ws::close_code::normal, ec);
  }
  std::string target() const override { return target_; }

 private:
  Stream& ws_;
  std::string target_;
};

// Reads the upgrade request itself instead of leaving that to accept(), since the handler needs
// the request's target. The connection lasts as long as the handler runs: when h returns, the
// caller destroys the stream.
template <class Ws>
void serve(Ws& w, const ScriptServer::Handler& h) {
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  beast::http::read(w.next_layer(), buf, req);
  // Limits incoming messages to 64 MiB, above Beast's default of 16 MiB.
  w.read_message_max(64 << 20);
  w.accept(req);
  ConnImpl<Ws> c(w, std::string(req.target()));
  h(c);
}

}  // namespace

// Port 0 lets the kernel pick a free port, so servers can run side by side. The acceptor listens
// as soon as it is constructed, and the thread starts last because acceptLoop() uses ssl_.
ScriptServer::ScriptServer(Handler h, const TestCA* tls)
    : handler_(std::move(h)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl_->use_certificate_chain_file(tls->certFile);
    ssl_->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  thread_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  // The accept thread blocks in accept(), so the flag is set first and a throw-away connection
  // then wakes it to see the flag. After the join, conns_ and fds_ no longer grow.
  stop_ = true;
  {
    beast::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  thread_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Ends the blocking reads and writes of the handlers so that their threads can be joined. A
    // handler waiting for something other than its socket is not released by this; the test has to
    // do that before the server is destroyed.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
}

std::string ScriptServer::url() const {
  return std::string(ssl_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Clock::time_point> ScriptServer::acceptTimes() {
  std::lock_guard<std::mutex> lk(mu_);
  return times_;
}

void ScriptServer::acceptLoop() {
  while (!stop_) {
    tcp::socket sock(io_);
    beast::error_code ec;
    acceptor_.accept(sock, ec);
    // Checked before counting, so the destructor's wake-up connection does not appear in
    // accepted() or acceptTimes().
    if (ec || stop_) break;
    // Counts TCP connections: a client that then fails the TLS or WebSocket handshake is included.
    ++accepted_;
    {
      std::lock_guard<std::mutex> lk(mu_);
      times_.push_back(Clock::now());
      fds_.push_back(sock.native_handle());
    }
    // The handshakes run on the connection's own thread, so a slow client does not hold up
    // accept(). Exceptions are swallowed there because one that left the thread function would
    // terminate the whole test program.
    conns_.emplace_back([this, s = std::move(sock)]() mutable {
      try {
        if (ssl_) {
          ws::stream<asio::ssl::stream<tcp::socket>> w(std::move(s), *ssl_);
          w.next_layer().handshake(asio::ssl::stream_base::server);
          serve(w, handler_);
        } else {
          ws::stream<tcp::socket> w(std::move(s));
          serve(w, handler_);
        }
      } catch (...) {
      }
    });
  }
}

// ---- CONNECT proxy

ConnectProxy::ConnectProxy(uint16_t targetPort)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(targetPort) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  {
    beast::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  thread_.join();
  for (auto& t : conns_) t.join();
}

std::vector<std::string> ConnectProxy::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void ConnectProxy::acceptLoop() {
  while (!stop_) {
    tcp::socket sock(io_);
    beast::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec || stop_) break;
    conns_.emplace_back([this, s = std::move(sock)]() mutable {
      try {
        std::string head;
        // read_until() returns the length up to and including the blank line, but head may already
        // hold more bytes than that.
        size_t end = asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
        std::string line = head.substr(0, head.find("\r\n"));
        {
          // Recorded before connecting onwards, so a request is listed even when the target cannot
          // be reached. In that case connect() throws and the client sees its connection close
          // without a 200.
          std::lock_guard<std::mutex> lk(mu_);
          requests_.push_back(line);
        }
        tcp::socket up(io_);
        up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_));
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
        // Bytes that came after the request head go up first.
        std::string rest = head.substr(end);
        if (!rest.empty()) asio::write(up, asio::buffer(rest));
        pollfd fds[2] = {{s.native_handle(), POLLIN, 0}, {up.native_handle(), POLLIN, 0}};
        char buf[65536];
        // The 200 ms poll time-out lets an idle tunnel notice stop_, so the destructor may wait
        // about that long for it.
        while (!stop_) {
          if (::poll(fds, 2, 200) < 0) break;
          bool done = false;
          for (int i = 0; i < 2 && !done; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // fds[1 - i] is the opposite end. End of stream, an error or a short write on either
            // side ends the whole tunnel; there is no half-closed state.
            if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
          }
          if (done) break;
        }
      } catch (...) {
      }
    });
  }
}

// ---- the agent process

std::string agentBinary() {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-agent";
}

std::string signalBinary() {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-signal";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  start(agentBinary(), args, env);
}

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  start(binary, args, env);
}

// If a pipe cannot be made, pid_ stays -1 and the object behaves like a process that has ended:
// wait() returns -1 and writeLine() false.
void AgentProcess::start(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int p[2], in[2];
  // Close-on-exec keeps these ends out of other children. A second child that inherited the write
  // end would hold back the end of file that readLoop() waits for. The copies made by dup2() lose
  // the flag and survive the exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  // A child that is gone makes writeLine() fail instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // The given variables replace inherited ones of the same name.
  auto name = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (auto& x : env) replaced = replaced || name(x) == name(kv);
    if (!replaced) envv.push_back(kv);
  }
  envv.insert(envv.end(), env.begin(), env.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    // execve() wants null-terminated pointer arrays; these point into the child's own copies of
    // argv and envv. It does not search PATH, and when it fails the child exits with 127, which
    // wait() then returns.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envv) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(p[1]);
  ::close(in[0]);
  // The parent has closed its copy of the output's write end by now; while that was open, read()
  // would never report the end of the child's output.
  fd_ = p[0];
  in_ = in[1];
  reader_ = std::thread([this] { readLoop(); });
}

// The order matters: the child's death closes its end of the pipe, which ends readLoop(), and fd_
// may be closed only once that thread has stopped reading from it.
AgentProcess::~AgentProcess() {
  closeInput();
  kill();
  wait(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void AgentProcess::readLoop() {
  char buf[4096];
  for (;;) {
    // Reads without the lock, so that other threads can look at the lines while this one blocks.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    std::lock_guard<std::mutex> lk(mu_);
    if (n <= 0) {
      // Keeps a last line that has no line break, such as one cut off by a crash.
      if (!partial_.empty()) lines_.emplace_back(Clock::now(), partial_);
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    // Chunks "ab\nc" and "d\n" become the lines "ab" and "cd"; the "c" waits in partial_. A line's
    // time is when its end arrived.
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.emplace_back(Clock::now(), partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
}

// Each call searches from the first line ever collected, so a line printed before the call counts,
// and the same line can match again. Lines are stored without their break, so ^ and $ anchor to a
// whole line.
std::optional<std::string> AgentProcess::waitLine(const std::string& re,
                                                  std::chrono::milliseconds timeout) {
  std::regex r(re);
  std::unique_lock<std::mutex> lk(mu_);
  size_t checked = 0;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (std::regex_search(lines_[checked].second, r)) return lines_[checked].second;
    if (eof_) return std::nullopt;
    // A time-out ends the wait only if no unchecked line is left; otherwise the loop looks at the
    // new lines once more.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && checked == lines_.size())
      return std::nullopt;
  }
}

int AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be given to another process. Clearing it keeps signal() and
      // memoryKiB() away from that one, and makes later calls of wait() return the saved status.
      pid_ = -1;
      // A death by signal is reported the way shells do it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What it wrote last may still be in the pipe: read it before the
      // caller looks at the output.
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_until(lk, deadline, [&] { return eof_; });
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void AgentProcess::kill() {
  signal(SIGKILL);
}

void AgentProcess::signal(int sig) {
  // The check is essential: kill() with -1 would signal every process that the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void AgentProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool AgentProcess::writeLine(const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  // A pipe may take only part of a long line, so the rest is sent in further rounds. The call
  // blocks while the pipe is full and the child does not read.
  while (in_ >= 0 && done < line.size()) {
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

long AgentProcess::memoryKiB(const char* field) const {
  if (pid_ <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string key = std::string(field) + ":", line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

std::string AgentProcess::output() {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (auto& [t, l] : lines_) out += l + "\n";
  return out;
}

std::vector<std::pair<Clock::time_point, std::string>> AgentProcess::lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool connectTechnician(ServerConn& c, const std::string& sid, const std::string& name,
                       const std::string& offerJson, AgentProcess& browser) {
  nlohmann::json req = {
      {"type", "connect"}, {"sid", sid}, {"password", "abcdefgh"}, {"technician", name}};
  if (!c.write(req.dump() + "\n")) return false;
  bool offered = false;
  while (auto m = c.read()) {
    auto j = nlohmann::json::parse(*m, nullptr, false);
    // Skips telemetry and messages about other sessions, along with text that is not JSON; the
    // parse call is told not to throw.
    if (j.is_discarded() || j.value("sid", "") != sid) continue;
    const std::string type = j.value("type", "");
    if (type == "auth" && !offered) {
      if (!j.value("ok", false)) return false;
      offered = true;
      // offerJson is already a quoted JSON string and goes in as it is; quoting it again would
      // make the SDP unreadable.
      if (!c.write(R"({"type":"offer","sid":")" + sid + R"(","sdp":)" + offerJson + "}\n"))
        return false;
    } else if (type == "answer") {
      // Encoded as JSON again, so that the SDP's line breaks become escapes and the answer fits on
      // the single line that the browser process reads.
      return browser.writeLine("ANSWER " + nlohmann::json(j.value("sdp", "")).dump());
    } else {
      return false;  // a "bye": the offer was refused
    }
  }
  return false;
}

}  // namespace zt
