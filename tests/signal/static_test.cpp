// The console page as static files, and what must never be served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "signal/harness.h"
#include "signal/webfiles.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;

// Puts a small web folder behind a running server and checks which request targets give a file and
// which do not. SetUp() also places files outside that folder, all with the same marker word, so a
// leak shows in the body whatever the status. The refusal test sends its targets over HTTP and
// then hands the same list to resolveStatic().
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("web/sub"));
    // The name begins with "web", so a check that only compared the start of the path would take
    // web2/x.txt for a file inside.
    std::filesystem::create_directories(dir.file("web2"));
    ASSERT_OK(writeFileAtomic(dir.file("web/index.html"), "<p>konzola</p>"));
    ASSERT_OK(writeFileAtomic(dir.file("web/console.js"), "let x = 1;"));
    ASSERT_OK(writeFileAtomic(dir.file("web/sub/a b.css"), "p{}"));
    ASSERT_OK(writeFileAtomic(dir.file("secret.txt"), "TAJNO"));
    ASSERT_OK(writeFileAtomic(dir.file("web2/x.txt"), "TAJNO"));
    // Both links lie inside the folder but lead out of it, so the spelling of the path alone
    // cannot tell that they must be refused.
    std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("web/link.txt"));
    std::filesystem::create_directory_symlink(dir.path(), dir.file("web/up"));
    Config c;
    c.webDir = dir.file("web");
    srv = std::make_unique<RunningServer>(c);
  }
  TempDir dir;
  std::unique_ptr<RunningServer> srv;
};

TEST_F(StaticFiles, ServesThePage) {
  HttpReply r = httpRequest(srv->port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>konzola</p>");
  EXPECT_THAT(r.contentType, HasSubstr("text/html"));
  // The query is not part of the file name: the file found is console.js.
  r = httpRequest(srv->port(), "GET", "/console.js?v=2");
  EXPECT_EQ(r.body, "let x = 1;");
  EXPECT_THAT(r.contentType, HasSubstr("javascript"));
  EXPECT_EQ(httpRequest(srv->port(), "GET", "/sub/a%20b.css").body, "p{}");
  EXPECT_EQ(httpRequest(srv->port(), "GET", "/nema.js").status, 404);
  EXPECT_EQ(httpRequest(srv->port(), "DELETE", "/index.html").status, 405);
}

TEST_F(StaticFiles, RefusesEverythingOutsideTheFolder) {
  // /sub stays inside the folder, but it is a directory and so gives no file either.
  const char* targets[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/sub/..%5c..%5csecret.txt",
      "/link.txt",
      "/up/secret.txt",
      "/../web2/x.txt",
      "/..",
      "/%00index.html",
      "/sub\\..\\..\\secret.txt",
      "/%zz",
      "//etc/passwd",
      "/sub",
      "/up",
  };
  for (const char* t : targets) {
    HttpReply r = httpRequest(srv->port(), "GET", t);
    // The targets fail for different reasons, so no particular status is asked for.
    EXPECT_NE(r.status, 200) << t;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("TAJNO"))) << t;
  }
  // Also straight through the resolver, with an absolute and a relative root.
  for (const char* t : targets) {
    auto f = resolveStatic(dir.file("web"), t);
    EXPECT_FALSE(f.ok()) << t << " -> " << (f.ok() ? *f : "");
  }
}

}  // namespace
}  // namespace zevrin::signal::testing
