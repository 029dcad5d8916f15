// The log upload received by a local HTTP(S) server: the address derived
// from the signalling address, the token in the query, the ZIP body, and the
// log line for each outcome.
#include "logs/log_upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "support/expect_ok.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace zevrin::logs {
namespace {

using testsupport::HttpServer;
using testsupport::LogCapture;
using testsupport::Reply;
using testsupport::SeenRequest;

TEST(LogUpload, Address) {
  struct Case {
    const char* server;
    const char* token;
    const char* url;
  };
  // The scheme follows the server's, ws to http and wss to https, and outer spaces and trailing
  // slashes are dropped before the path is added. The token is escaped as a query value: a space
  // becomes "+", "ž" its two UTF-8 bytes %C5%BE, while "-_.~" stay as they are.
  const Case cases[] = {
      {"ws://127.0.0.1:8080", "abc", "http://127.0.0.1:8080/agent/logs?token=abc"},
      {"wss://signal.zevrin.hr/", "a&b c", "https://signal.zevrin.hr/agent/logs?token=a%26b+c"},
      {" https://signal.zevrin.hr// ", "-_.~", "https://signal.zevrin.hr/agent/logs?token=-_.~"},
      {"http://h:1", "ž=/?#%", "http://h:1/agent/logs?token=%C5%BE%3D%2F%3F%23%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadUrl(c.server, c.token), c.url) << c.server;
}

// The ring's 300000 bytes are below the package's 1 MiB cap, so it goes in whole. No logs folder
// is set, which leaves two entries in the archive.
PackageInput portable() {
  PackageInput in;
  in.info.version = "0.6.6";
  in.info.os = "linux";
  in.info.arch = "amd64";
  in.info.id = "123 456 789";
  in.ring = std::string(300000, 'x');
  return in;
}

TEST(LogUpload, PostsThePackageWithTheTokenAndLogsItsSize) {
  HttpServer srv([](const SeenRequest&) { return Reply{}; });
  net::HttpClient http;
  LogCapture log;
  PackageInput in = portable();
  std::string server = "ws://127.0.0.1:" + std::to_string(srv.port());
  EXPECT_OK(uploadLogs(http, in, server, "t&k n"));

  auto seen = srv.requests();
  // Stops the test here if nothing arrived, since the checks below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/logs?token=t%26k+n");
  EXPECT_EQ(seen[0].header("content-type"), "application/zip");
  auto expected = buildLogPackage(in);
  ASSERT_OK(expected);
  // The body is a ZIP archive of the same entries (their times may differ).
  std::string path = ::testing::TempDir() + "/zevrin-upload.zip";
  ASSERT_OK(writeFileAtomic(path, seen[0].body));
  auto list = runCaptured({"/usr/bin/unzip", "-Z1", path});
  ASSERT_OK(list);
  EXPECT_EQ(list->output, "info.txt\novaj-proces.log\n");
  ::unlink(path.c_str());
  // The same input gives the same contents, and ZIP stores times in fields of fixed width, so the
  // sizes agree even when the times differ.
  EXPECT_EQ(seen[0].body.size(), expected->size());
  // Compares the whole list, so a second log line would fail too. The size is in whole kB, rounded
  // down: 2047 bytes would show as 1.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                sprintf("Zapisi poslani serveru na zahtjev (%zu kB)", seen[0].body.size() / 1024)});
}

TEST(LogUpload, FailuresAreOnlyLogged) {
  HttpServer srv([](const SeenRequest&) {
    Reply r;
    r.status = 404;
    r.body = "nema";
    return r;
  });
  net::HttpClient http;
  {
    LogCapture log;
    Error e = uploadLogs(http, portable(), "ws://127.0.0.1:" + std::to_string(srv.port()), "t");
    EXPECT_FALSE(e.ok());
    // The status alone is logged; the reply's body "nema" must not appear.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Slanje zapisa: HTTP 404"});
  }
  {
    // Nothing listens on port 1; the token stays out of the log.
    LogCapture log;
    Error e = uploadLogs(http, portable(), "ws://127.0.0.1:1", "tajna");
    EXPECT_FALSE(e.ok());
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 matches only at the start of the line. The address is logged without
    // its query, and the reason after it is left open.
    EXPECT_EQ(lines[0].rfind("Slanje zapisa: POST http://127.0.0.1:1/agent/logs: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[0].find("tajna"), std::string::npos);
  }
}

TEST(LogUpload, HttpsForAWssServer) {
  auto pki = testsupport::makeTestPki();
  std::string ca = ::testing::TempDir() + "/zevrin-upload-ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client is given its path.
  std::ofstream(ca) << pki.caPem;
  HttpServer srv([](const SeenRequest&) { return Reply{}; }, &pki);
  net::HttpClient::Settings s;
  s.caFile = ca;
  net::HttpClient http(s);
  LogCapture log;
  EXPECT_OK(
      uploadLogs(http, portable(), "wss://localhost:" + std::to_string(srv.port()) + "/", "x"));
  ASSERT_EQ(srv.requests().size(), 1u);
  // The slash that ends the server's address is not doubled in the path.
  EXPECT_EQ(srv.requests()[0].target, "/agent/logs?token=x");
}

}  // namespace
}  // namespace zevrin::logs
