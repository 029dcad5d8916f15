#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "net/proxy.h"
#include "support/expect_ok.h"

namespace zevrin::net {
namespace {

TEST(Url, ParsesParts) {
  struct Case {
    const char* text;
    const char* scheme;
    bool hasUser;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    uint16_t portNumber;
    const char* target;
    const char* hostPort;
  };
  const Case cases[] = {
      {"wss://Signal.Zevrin.HR/ws/agent", "wss", false, "", "", "signal.zevrin.hr", "", 443,
       "/ws/agent", "signal.zevrin.hr"},
      {"WS://host:8080", "ws", false, "", "", "host", "8080", 8080, "/", "host:8080"},
      {"wss://h/a/b?x=1&y=%20#frag", "wss", false, "", "", "h", "", 443, "/a/b?x=1&y=%20", "h"},
      {"http://us%40er:p%3Ass@proxy:3128", "http", true, "us@er", "p:ss", "proxy", "3128", 3128,
       "/", "proxy:3128"},
      {"wss://@host/", "wss", true, "", "", "host", "", 443, "/", "host"},
      {"ws://[::1]:9000/ws", "ws", false, "", "", "::1", "9000", 9000, "/ws", "[::1]:9000"},
      {"wss://a@b@evil.example/", "wss", true, "a@b", "", "evil.example", "", 443, "/",
       "evil.example"},
      {"ws://host:/x", "ws", false, "", "", "host", "", 80, "/x", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_OK(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hasUser, c.hasUser);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->portNumber(), c.portNumber);
    EXPECT_EQ(u->requestTarget(), c.target);
    EXPECT_EQ(u->hostPort(), c.hostPort);
  }
}

TEST(Url, RejectsUnparsableText) {
  for (const char* text :
       {"", "signal.zevrin.hr", "://host", "1ws://host", "wss://", "wss:///path",
        "wss://host:port/", "wss://host:65536/", "wss://host:1:2/", "wss://ho st/",
        "wss://host/a b", "wss://[::1/", "wss://[nonsense]/", "wss://host/%zz", "wss://host/%4",
        "wss://h\x01/", "wss://h<x>/", "wss://%41/"}) {
    SCOPED_TRACE(text);
    auto u = parseUrl(text);
    EXPECT_FALSE(u.ok());
    if (!u.ok()) {
      EXPECT_NE(u.error().text().find("neispravna adresa"), std::string::npos);
    }
  }
}

TEST(Url, ErrorsNeverShowCredentials) {
  for (const char* text : {"http://ana:ta/jna@proxy:3128", "http://ana:tajna@proxy:port",
                           "ana:ta jna@proxy:3128", "http://ana:tajna@pro@xy:99999"}) {
    SCOPED_TRACE(text);
    auto u = parseUrl(text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text().find("jna"), std::string::npos) << u.error().text();
    EXPECT_NE(u.error().text().find("***@"), std::string::npos) << u.error().text();
  }
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool excluded;
  };
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "anything.org", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {".example.com", "example.com", false},
      {".example.com", "a.example.com", true},
      {"*.example.com", "a.example.com", true},
      {"Example.COM:8443", "EXAMPLE.com", true},
      {" foo.local , bar.org ,", "x.bar.org", true},
      {"foo.local,bar.org", "baz.org", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:80", "127.0.0.1", true},
      {"[::1]:80", "::1", true},
      {"::1", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
    EXPECT_EQ(noProxyExcludes(c.noProxy, c.host), c.excluded);
  }
}

// Sets the proxy variables for one case and clears them afterwards.
class ProxyEnv {
 public:
  ProxyEnv() { clear(); }
  ~ProxyEnv() { clear(); }
  static void clear() {
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(n);
    }
  }
};

TEST(ProxyFromEnvironment, ChoosesBySchemeAndHonoursNoProxy) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* target;
    const char* proxy;  // hostPort of the expected proxy; nullptr: none; "!" error
  };
  const Case cases[] = {
      {{}, "wss://s.example/ws", nullptr},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "wss://s.example/ws", "p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "ws://s.example/ws", nullptr},
      {{{"HTTP_PROXY", "http://p:3128"}}, "ws://s.example/ws", "p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "wss://s.example/ws", nullptr},
      {{{"https_proxy", "lower:8080"}}, "wss://s.example/ws", "lower:8080"},
      {{{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:2"}}, "wss://s.example/", "upper:1"},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example"}}, "wss://s.example/", nullptr},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "*"}}, "wss://s.example/", nullptr},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "other.org"}}, "wss://s.example/", "p:3128"},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "wss://s.example/", "!"},
      {{{"HTTPS_PROXY", "http://p:x"}}, "wss://s.example/", "!"},
  };
  for (const auto& c : cases) {
    ProxyEnv guard;
    std::string trace = c.target;
    for (auto& [k, v] : c.env) {
      setenv(k, v, 1);
      trace += std::string(" ") + k + "=" + v;
    }
    SCOPED_TRACE(trace);
    auto target = parseUrl(c.target);
    ASSERT_OK(target);
    auto p = proxyFromEnvironment(*target);
    if (c.proxy != nullptr && std::string(c.proxy) == "!") {
      EXPECT_FALSE(p.ok());
      continue;
    }
    ASSERT_OK(p);
    if (c.proxy == nullptr) {
      EXPECT_FALSE(p->has_value());
    } else {
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->hostPort(), c.proxy);
      EXPECT_EQ((*p)->scheme, "http");
    }
  }
}

}  // namespace
}  // namespace zevrin::net
