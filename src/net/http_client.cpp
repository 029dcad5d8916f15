/*
 * Runs HTTP(S) requests on libcurl and blocks the calling thread until the answer is in, a cap
 * stops the transfer or it fails. The public calls fill a Call with the address, body and caps and
 * pass it to perform, which sets up an easy handle and drives it through a multi handle of its
 * own; libcurl hands the body back chunk by chunk to Call::onData. While the loop runs, the multi
 * handle is registered in the request's HttpContext, so that cancel() on another thread can wake
 * it.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/strings.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zevrin::net {
namespace {

constexpr size_t kErrorBodyMax = 64 << 10;

void globalInit() {
  // Clients may be built on several threads at once; the flag keeps libcurl's global set-up to a
  // single run that finishes before a constructor returns.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

const Error& errTimeout() {
  static const Error e = Error::make("isteklo je vrijeme zahtjeva");
  return e;
}

const Error& errCancelled() {
  static const Error e = Error::make("zahtjev je otkazan");
  return e;
}

void HttpContext::cancel() {
  // The flag is set before the lock is taken. A request entering later sees it and backs out, and
  // one that entered earlier is in waiting_ and gets woken, so none slips between the two.
  cancelled_.store(true);
  std::lock_guard<std::mutex> l(mu_);
  for (void* m : waiting_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

bool HttpContext::enter(void* multi) {
  std::lock_guard<std::mutex> l(mu_);
  if (cancelled_.load()) return false;
  waiting_.insert(multi);
  return true;
}

void HttpContext::leave(void* multi) {
  std::lock_guard<std::mutex> l(mu_);
  waiting_.erase(multi);
}

std::string redactedUrl(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("?#", start);
  std::string_view keep = url.substr(0, end);
  size_t authEnd = keep.find('/', start);
  std::string_view authority = keep.substr(
      start, authEnd == std::string_view::npos ? std::string_view::npos : authEnd - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(keep);
  std::string out(keep.substr(0, start));
  out += authority.substr(at + 1);
  if (authEnd != std::string_view::npos) out += keep.substr(authEnd);
  return out;
}

// One request under way.
struct HttpClient::Call {
  const char* method = "GET";
  std::string url;
  Request req;
  bool post = false;
  std::string_view contentType;
  std::string_view body;
  // Memory mode: keep up to keepMax bytes of every answer.
  size_t keepMax = 0;
  // Sink mode: 2xx bodies go to sink, up to sinkMax bytes.
  const BodySink* sink = nullptr;
  uint64_t sinkMax = 0;

  CURL* easy = nullptr;
  HttpResponse resp;
  Error sinkErr;
  bool capped = false;  // stopped on purpose at a cap

  size_t onData(const char* p, size_t len) {
    // The status decides between sink and memory, so it is fetched with the first chunk and kept
    // for the later ones.
    if (resp.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    bool toSink = sink != nullptr && resp.status >= 200 && resp.status < 300;
    uint64_t limit = toSink ? sinkMax : sink != nullptr ? kErrorBodyMax : keepMax;
    // Room left under the cap, never below zero. With a cap of 10, 8 bytes delivered and a chunk
    // of 5, room is 2: two bytes are taken and the answer is marked truncated. A body of exactly
    // 10 bytes is not.
    uint64_t room = limit - std::min<uint64_t>(limit, resp.bodyBytes);
    size_t take = static_cast<size_t>(std::min<uint64_t>(room, len));
    if (take > 0) {
      if (toSink) {
        sinkErr = (*sink)(std::string_view(p, take));
        if (!sinkErr.ok()) return CURL_WRITEFUNC_ERROR;
      } else {
        resp.body.append(p, take);
      }
      resp.bodyBytes += take;
    }
    if (take < len) {
      resp.truncated = true;
      capped = true;
      // Refusing the chunk is how the callback ends a transfer; perform tells this planned stop
      // from a sink failure by capped.
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  static size_t write(char* p, size_t size, size_t n, void* self) {
    return static_cast<Call*>(self)->onData(p, size * n);
  }
};

HttpClient::HttpClient() : HttpClient(Settings{}) {}

HttpClient::HttpClient(Settings s) : settings_(std::move(s)) {
  globalInit();
}

Result<HttpResponse> HttpClient::perform(Call& c) const {
  const std::string what = std::string(c.method) + " " + redactedUrl(c.url);
  auto fail = [&](const Error& cause) { return Error::wrap(what, cause); };

  auto target = parseUrl(c.url);
  if (!target.ok()) return fail(target.error());
  if (target->scheme != "http" && target->scheme != "https")
    return fail(Error::make(sprintf("nepodržana shema %s", quote(target->scheme).c_str())));
  auto proxy = proxyFromEnvironment(*target);
  if (!proxy.ok()) return fail(proxy.error());
  if (c.req.context != nullptr && c.req.context->cancelled()) return fail(errCancelled());

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail(Error::make("libcurl se ne može pokrenuti"));
  c.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A request's own time-out wins only when positive. Zero must not reach libcurl by accident, as
  // it means no limit there.
  auto timeout = c.req.timeout.count() > 0 ? c.req.timeout : settings_.timeout;

  curl_easy_setopt(easy, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would not suit a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.userAgent.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Call::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
  if (!settings_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
  // An empty proxy turns libcurl's own reading of the environment off.
  std::string proxyText;
  if (proxy->has_value()) {
    const Url& p = **proxy;
    proxyText = "http://" + p.hostPort();
    // The credentials are already decoded, so they are passed as separate options instead of being
    // put back into the proxy address, where they would need escaping again.
    if (p.hasUser) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, p.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyText.c_str());

  Slist headers;
  if (c.post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must stay valid until the transfer ends. The
    // explicit size is needed because a string_view has no closing zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, c.body.empty() ? "" : c.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    std::string ct = "Content-Type: " + std::string(c.contentType);
    curl_slist* l = curl_slist_append(nullptr, ct.c_str());
    // No "Expect: 100-continue" pause before large bodies.
    if (l != nullptr) l = curl_slist_append(l, "Expect:");
    headers.reset(l);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  // A refused enter means the context was cancelled after the check at the top; the loop is then
  // skipped and nothing is sent.
  bool cancelled = c.req.context != nullptr && !c.req.context->enter(multi);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!cancelled) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    // Checked before the cancel flag, so a transfer that finished in this round keeps its result
    // even if cancel() came meanwhile.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          finished = true;
        }
      }
      break;
    }
    if (c.req.context != nullptr && c.req.context->cancelled()) {
      cancelled = true;
      break;
    }
    // Sleeps until there is socket activity, a libcurl timer is due or cancel() wakes it, for a
    // second at most.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Must come before the multi handle is freed, or cancel() could wake a dead one. Leaving without
  // having entered does nothing.
  if (c.req.context != nullptr) c.req.context->leave(multi);
  // An answer without a body never reaches onData, so its status is still missing here.
  if (c.resp.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c.resp.status);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  c.easy = nullptr;

  if (cancelled) return fail(errCancelled());
  if (!finished && result == CURLE_OK) result = CURLE_FAILED_INIT;
  // A stop at the cap counts as success and returns the part that was kept.
  if (result == CURLE_WRITE_ERROR && c.capped) return c.resp;
  if (result == CURLE_WRITE_ERROR && !c.sinkErr.ok()) return fail(c.sinkErr);
  if (result == CURLE_OPERATION_TIMEDOUT) return fail(errTimeout());
  if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return fail(Error::make(trimSpace(text)));
  }
  return c.resp;
}

Result<HttpResponse> HttpClient::get(const std::string& url, size_t maxBody,
                                     const Request& r) const {
  Call c;
  c.url = url;
  c.req = r;
  c.keepMax = maxBody;
  return perform(c);
}

Result<HttpResponse> HttpClient::getTo(const std::string& url, const BodySink& sink,
                                       uint64_t maxBody, const Request& r) const {
  Call c;
  c.url = url;
  c.req = r;
  c.sink = &sink;
  c.sinkMax = maxBody;
  return perform(c);
}

Result<HttpResponse> HttpClient::getToFd(const std::string& url, int fd, uint64_t maxBody,
                                         const Request& r) const {
  BodySink sink = [fd](std::string_view chunk) -> Error {
    // write may take only part of the chunk, so the loop goes on with the remainder. The
    // descriptor stays open; closing it is up to the caller.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::make("zapisivanje: " + sysErrorText(errno));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  return getTo(url, sink, maxBody, r);
}

Result<HttpResponse> HttpClient::post(const std::string& url, std::string_view contentType,
                                      std::string_view body, size_t maxBody,
                                      const Request& r) const {
  Call c;
  c.method = "POST";
  c.url = url;
  c.req = r;
  c.post = true;
  c.contentType = contentType;
  c.body = body;
  c.keepMax = maxBody;
  return perform(c);
}

}  // namespace zevrin::net
