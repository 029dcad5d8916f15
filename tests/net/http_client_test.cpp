// The HTTP client against real servers on 127.0.0.1: plain and TLS with a CA
// made here, a forward and CONNECT proxy, answers held back for time-outs
// and cancellation.
#include "net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "support/expect_ok.h"
#include "support/http_server.h"

namespace zevrin::net {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpProxy;
using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::SeenRequest;

// Clears the proxy variables around a test.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { clearEnv(); }
  ~HttpClientTest() override { clearEnv(); }
  static void clearEnv() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(n);
    }
  }
};

HttpClient::Settings withTimeout(std::chrono::milliseconds t) {
  HttpClient::Settings s;
  s.timeout = t;
  return s;
}

HttpClient::Settings withCa(const std::string& caFile) {
  HttpClient::Settings s;
  s.caFile = caFile;
  return s;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Answers by path: /small, /big (3 MiB), /missing (404 with a body),
// /redirect (302 to /small), /hold (held until released or stopped).
Reply routes(const SeenRequest& r) {
  Reply a;
  if (r.target == "/small") {
    a.body = "zdravo";
  } else if (r.target == "/big") {
    a.body = pattern(3 << 20);
  } else if (r.target == "/missing") {
    a.status = 404;
    a.body = "nema";
  } else if (r.target == "/redirect") {
    a.status = 302;
    a.headers = {{"Location", "/small"}};
  } else if (r.target == "/hold") {
    a.hold = true;
  } else if (r.method == "POST") {
    a.status = 201;
    a.body = "primljeno " + std::to_string(r.body.size());
  } else {
    a.status = 500;
  }
  return a;
}

TEST_F(HttpClientTest, GetKeepsTheBodyUpToItsCap) {
  HttpServer srv(routes);
  HttpClient c;
  struct Case {
    const char* path;
    size_t cap;
    long status;
    size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"/small", 1024, 200, 6, false},
      {"/small", 6, 200, 6, false},  // exactly the cap is not cut
      {"/small", 4, 200, 4, true},
      {"/big", 4 << 20, 200, 3 << 20, false},
      {"/big", 65536, 200, 65536, true},
      {"/missing", 1024, 404, 4, false},   // a status is no error
      {"/redirect", 1024, 200, 6, false},  // followed
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.path) + " cap " + std::to_string(cs.cap));
    auto r = c.get(srv.url(cs.path), cs.cap);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->body.size(), cs.kept);
    EXPECT_EQ(r->truncated, cs.truncated);
    std::string full = std::string(cs.path) == "/big" ? pattern(3 << 20) : r->body;
    EXPECT_TRUE(r->body == full.substr(0, cs.kept));
  }
  auto seen = srv.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("user-agent"), "zevrin-agent");
}

TEST_F(HttpClientTest, GetToHandsOnlySuccessfulBodiesToTheSink) {
  HttpServer srv(routes);
  HttpClient c;
  std::string got;
  HttpClient::BodySink sink = [&](std::string_view chunk) -> Error {
    got.append(chunk);
    return {};
  };

  auto r = c.getTo(srv.url("/big"), sink, 8 << 20, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(got == pattern(3 << 20));
  EXPECT_EQ(r->bodyBytes, 3u << 20);
  EXPECT_TRUE(r->body.empty());

  // A cap of size + 1 lets a caller see a body that is too long.
  got.clear();
  r = c.getTo(srv.url("/big"), sink, 1000001, {});
  ASSERT_OK(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(got.size(), 1000001u);

  // The body of a failed answer stays out of the sink.
  got.clear();
  r = c.getTo(srv.url("/missing"), sink, 1024, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(got, "");
  EXPECT_EQ(r->body, "nema");

  // A sink's error ends the transfer and is the request's error.
  const Error full = Error::make("disk je pun");
  r = c.getTo(srv.url("/big"), [&](std::string_view) { return full; }, 8 << 20, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(full));
  EXPECT_EQ(r.error().text(), "GET " + srv.url("/big") + ": disk je pun");

  // Into a file.
  std::string path = ::testing::TempDir() + "/zevrin-http-get";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  r = c.getToFd(srv.url("/big"), fd, 8 << 20, {});
  ::close(fd);
  ASSERT_OK(r);
  auto file = readFile(path);
  ASSERT_OK(file);
  EXPECT_TRUE(*file == pattern(3 << 20));
  ::unlink(path.c_str());
}

TEST_F(HttpClientTest, PostSendsTheBodyWithItsContentTypeAndFollowsNoRedirect) {
  HttpServer srv(routes);
  HttpClient c;
  std::string body = pattern(3 << 20);
  auto r = c.post(srv.url("/upload?token=a%26b"), "application/zip", body, 1024, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "primljeno 3145728");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/upload?token=a%26b");
  EXPECT_EQ(seen[0].header("content-type"), "application/zip");
  EXPECT_EQ(seen[0].header("content-length"), "3145728");
  EXPECT_EQ(seen[0].header("expect"), "");
  EXPECT_TRUE(seen[0].body == body);

  r = c.post(srv.url("/redirect"), "text/plain", "", 1024, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST_F(HttpClientTest, TimeOutAndCancellation) {
  HttpServer srv(routes);
  HttpClient c(withTimeout(300ms));

  // The client's time-out, and a request's own.
  auto r = c.get(srv.url("/hold"), 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errTimeout()));
  EXPECT_EQ(r.error().text(), "GET " + srv.url("/hold") + ": isteklo je vrijeme zahtjeva");
  HttpClient slow;  // ten minutes
  HttpClient::Request quick;
  quick.timeout = 200ms;
  r = slow.post(srv.url("/hold"), "text/plain", "x", 1024, quick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errTimeout()));

  // Cancelled from another thread while the server holds the answer.
  HttpContext ctx;
  HttpClient::Request withCtx;
  withCtx.context = &ctx;
  size_t before = srv.requests().size();
  std::thread canceller([&] {
    if (srv.waitRequests(before + 1)) ctx.cancel();
  });
  r = slow.get(srv.url("/hold"), 1024, withCtx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errCancelled()));
  EXPECT_EQ(r.error().text(), "GET " + srv.url("/hold") + ": zahtjev je otkazan");

  // A cancelled context fails a new request before it is sent.
  before = srv.requests().size();
  r = slow.get(srv.url("/small"), 1024, withCtx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errCancelled()));
  EXPECT_EQ(srv.requests().size(), before);
}

TEST_F(HttpClientTest, ErrorsNameTheAddressWithoutQueryOrCredentials) {
  HttpClient c;
  // Port 1 on loopback: nothing listens.
  auto r = c.post("http://user:geslo@127.0.0.1:1/agent/logs?token=tajna#x", "application/zip", "z",
                  1024, {});
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().text();
  EXPECT_EQ(text.rfind("POST http://127.0.0.1:1/agent/logs: ", 0), 0u) << text;
  EXPECT_EQ(text.find("tajna"), std::string::npos) << text;
  EXPECT_EQ(text.find("geslo"), std::string::npos) << text;

  r = c.get("ftp://127.0.0.1/x", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "GET ftp://127.0.0.1/x: nepodržana shema \"ftp\"");

  EXPECT_EQ(redactedUrl("https://a:b@h:1/p/q?t=1#f"), "https://h:1/p/q");
  EXPECT_EQ(redactedUrl("http://h"), "http://h");
  EXPECT_EQ(redactedUrl("http://h?x@y"), "http://h");
}

TEST_F(HttpClientTest, HttpsChecksTheServerCertificate) {
  auto pki = testsupport::makeTestPki();
  std::string caFile = ::testing::TempDir() + "/zevrin-http-ca.pem";
  std::ofstream(caFile) << pki.caPem;
  HttpServer srv(routes, &pki);

  HttpClient trusting(withCa(caFile));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = trusting.get(srv.url("/small", host), 1024);
    ASSERT_OK(r) << host;
    EXPECT_EQ(r->body, "zdravo");
  }

  // The system's trust store does not know the test CA.
  HttpClient system;
  auto r = system.get(srv.url("/small"), 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  auto pki = testsupport::makeTestPki();
  std::string caFile = ::testing::TempDir() + "/zevrin-http-ca.pem";
  std::ofstream(caFile) << pki.caPem;
  HttpServer plain(routes);
  HttpServer secure(routes, &pki);
  HttpProxy proxy;
  std::string proxyUrl = "http://zev%40rin:p%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  HttpClient c(withCa(caFile));

  // Plain http through HTTP_PROXY, in absolute form with the credentials.
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);  // not one of ours: never used
  auto r = c.get(plain.url("/small"), 1024);
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "zdravo");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET " + plain.url("/small") + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  // base64("zev@rin:p:ss")
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic emV2QHJpbjpwOnNz\r\n"), std::string::npos)
      << heads[0];

  // https through the lower-case https_proxy, as a CONNECT tunnel.
  setenv("https_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  r = c.post(secure.url("/upload"), "application/zip", "zip", 1024, {});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].rfind("CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " HTTP/1.1", 0),
            0u)
      << heads[1];

  // NO_PROXY excludes the host; without any setting there is no proxy.
  setenv("NO_PROXY", "example.org,127.0.0.1", 1);
  ASSERT_OK(c.get(plain.url("/small"), 1024));
  ASSERT_OK(c.get(secure.url("/small"), 1024));
  clearEnv();
  ASSERT_OK(c.get(plain.url("/small"), 1024));
  EXPECT_EQ(proxy.heads().size(), 2u);

  // A proxy that is not http:// is refused with the WebSocket client's words.
  setenv("HTTP_PROXY", "socks5://127.0.0.1:1080", 1);
  r = c.get(plain.url("/small"), 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "GET " + plain.url("/small") + ": proxy: nepodržana vrsta proxyja \"socks5\"");
}

}  // namespace
}  // namespace zevrin::net
