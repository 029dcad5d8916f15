// The reference server publishing releases from a folder that the package
// tool filled, read by the update cycle's own client.
#include <gtest/gtest.h>

#include "fixture.h"
#include "signal/harness.h"
#include "update/release_fetch.h"

namespace zevrin::update {
namespace {

using namespace testing;

TEST(ReferenceServer, PublishesReleasesFromAFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("releases").c_str(), 0755), 0);
  const std::string program = programText("2.0.1");
  writeProgram(dir.file("releases/zevrin-agent-2.0.1"), program);
  ASSERT_OK(writeFileAtomic(dir.file("secret"), "TAJNO"));
  // A key and a manifest as a release manager makes them.
  auto tool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{PACKAGE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runCaptured(argv, {});
    EXPECT_OK(r);
    EXPECT_EQ(r.ok() ? r->exitCode : -1, 0) << (r.ok() ? r->output : "");
    return r.ok() ? r->output : "";
  };
  std::string publicKey = tool({"keygen", "-private", dir.file("key.pem")});
  while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();

  signal::Config cfg;
  cfg.releasesDir = dir.file("releases");
  signal::testing::RunningServer srv(cfg);
  const std::string server = "ws://127.0.0.1:" + std::to_string(srv.port());
  net::HttpContext ctx;
  // Nothing published yet.
  auto none = fetchManifest(ctx, server, publicKey, "2.0.0");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  tool({"manifest", "-private", dir.file("key.pem"), "-version", "2.0.1", "-program",
        dir.file("releases/zevrin-agent-2.0.1"), "-out", dir.file("releases/latest.json")});
  auto m = fetchManifest(ctx, server, publicKey, "2.0.0");
  ASSERT_OK(m);
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->File, "zevrin-agent-2.0.1");
  auto path = downloadUpdate(ctx, server, **m, dir.file("update"));
  ASSERT_OK(path);
  EXPECT_EQ(contentOf(*path), program);
  EXPECT_EQ(answerOf((::chmod(path->c_str(), 0755), *path)), "2.0.1");

  // Only plain files of the folder are served.
  for (const char* target : {"/agent/", "/agent/../secret", "/agent/%2e%2e/secret",
                             "/agent/x/../../secret", "/agent/nema"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(signal::testing::httpRequest(srv.port(), "GET", target).status, 404);
  }
}

}  // namespace
}  // namespace zevrin::update
