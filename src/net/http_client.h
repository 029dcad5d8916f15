// The program's HTTP(S) client, on libcurl: GET into memory or into a sink,
// POST of a byte body. Each request is bounded by its time-out as a whole
// (connecting, sending, headers and body) and can be cancelled from another
// thread. Server certificates are checked against the system's trust store
// (or a CA file given in the settings). The proxy comes from the environment
// under the rules of proxyFromEnvironment (HTTPS_PROXY for https, HTTP_PROXY
// for http, NO_PROXY), the same as for the WebSocket connection; libcurl's
// own reading of proxy variables is switched off. GET follows up to 10
// redirects within http and https; POST follows none.
//
// Errors name the method and the address without its query and credentials
// (a query may carry a token): "POST http://host/agent/logs: <cause>".
// Time-outs and cancellations carry errTimeout() and errCancelled().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::net {

// "isteklo je vrijeme zahtjeva": the request's time-out ran out.
const Error& errTimeout();
// "zahtjev je otkazan": the request's context was cancelled.
const Error& errCancelled();

// Cancels the requests made with it, from any thread; a request started
// after cancel() fails at once. One context may serve many requests.
class HttpContext {
 public:
  HttpContext() = default;
  HttpContext(const HttpContext&) = delete;
  HttpContext& operator=(const HttpContext&) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class HttpClient;
  // The wake-up hooks of requests under way (called under mu_, never block).
  bool enter(void* multi);
  void leave(void* multi);
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::set<void*> waiting_;
};

struct HttpResponse {
  long status = 0;
  // The body as far as it was kept (see the size caps of each call).
  std::string body;
  // The body was longer than the cap and was cut there.
  bool truncated = false;
  // Bytes of the body delivered (to body or to a sink).
  uint64_t bodyBytes = 0;
};

class HttpClient {
 public:
  struct Settings {
    // Whole-request time-out for requests that do not name their own.
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    // PEM file of trusted CAs instead of the system's trust store (tests,
    // private servers).
    std::string caFile;
    std::string userAgent = "zevrin-agent";
  };

  struct Request {
    // Zero: the client's time-out.
    std::chrono::milliseconds timeout{0};
    HttpContext* context = nullptr;
  };

  // Receives body bytes of a successful (2xx) answer; an error stops the
  // transfer and becomes the request's error.
  using BodySink = std::function<Error(std::string_view chunk)>;

  HttpClient();
  explicit HttpClient(Settings s);

  // GET with the body kept in memory, at most maxBody bytes; a longer body
  // is cut there (truncated) and the transfer ends without error.
  Result<HttpResponse> get(const std::string& url, size_t maxBody, const Request& r) const;
  Result<HttpResponse> get(const std::string& url, size_t maxBody) const {
    return get(url, maxBody, Request{});
  }
  // GET with the body of a 2xx answer handed to sink, at most maxBody bytes
  // (then truncated). The body of any other answer is kept in the
  // response, at most 64 KiB, for the caller's message.
  Result<HttpResponse> getTo(const std::string& url, const BodySink& sink, uint64_t maxBody,
                             const Request& r) const;
  // The same into a file descriptor (written whole, EINTR retried).
  Result<HttpResponse> getToFd(const std::string& url, int fd, uint64_t maxBody,
                               const Request& r) const;
  // POST of body with the given Content-Type; the answer's body is kept, at
  // most maxBody bytes.
  Result<HttpResponse> post(const std::string& url, std::string_view contentType,
                            std::string_view body, size_t maxBody, const Request& r) const;

  const Settings& settings() const { return settings_; }

 private:
  struct Call;
  Result<HttpResponse> perform(Call& c) const;
  Settings settings_;
};

// The address as errors show it: scheme, host and path, without user
// information, query or fragment.
std::string redactedUrl(std::string_view url);

}  // namespace zevrin::net
