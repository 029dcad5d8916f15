// The release server as the update cycle reads it: which manifests are
// taken, and downloads that are checked as they stream and leave nothing
// behind when they fail.
#include "update/release_fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "fixture.h"

namespace zevrin::update {
namespace {

using namespace testing;

class Fetch : public ::testing::Test {
 protected:
  // The version given is the one running, against which the manifest is compared. An error, no
  // value and a manifest are three different results: failed, nothing newer, and an update to
  // take.
  Result<std::optional<release::Manifest>> fetch(const std::string& current = "1.0.0") {
    net::HttpContext ctx;
    return fetchManifest(ctx, server.address(), releases.publicKey(), current);
  }
  bool folderEmpty() {
    std::error_code ec;
    // is_empty reports a folder that does not exist through ec, and that counts as empty: a
    // download that failed early may not have made it.
    return std::filesystem::is_empty(dir.file("update"), ec) || ec;
  }

  TempDir dir;
  ReleaseServer server;
  Releases releases;
  std::string program = programText("1.1.0");
};

TEST_F(Fetch, ManifestsTakenAndRefused) {
  struct Case {
    const char* name;
    // A function and not a text, because a manifest has to be signed with the key of the fixture's
    // own releases, or on purpose with another.
    std::function<std::string(const Releases&)> body;  // the published manifest
    int status;
    const char* error;                   // "" for none
    std::optional<std::string> version;  // the manifest taken
  };
  auto signedAs = [](const char* version, const char* file) {
    // Captures copies of the two pointers. They point to string literals, so they stay valid when
    // the table calls the function later.
    return [=](const Releases& r) {
      return release::encodeManifest(r.sign(version, programText(version), file));
    };
  };
  // The order of checks shows in the results. An older release named "../x" is passed over without
  // an error, while a newer one named "a/b" is refused, so the name matters only once the version
  // is newer. A 404 means that nothing is published, while a 500 is a failure.
  const Case cases[] = {
      {"newer", signedAs("1.1.0", "zevrin-agent"), 200, "", "1.1.0"},
      {"older", signedAs("0.9.9", "zevrin-agent"), 200, "", std::nullopt},
      {"equal", signedAs("1.0.0", "zevrin-agent"), 200, "", std::nullopt},
      {"older with a bad name", signedAs("0.9", "../x"), 200, "", std::nullopt},
      {"tampered version",
       [](const Releases& r) {
         release::Manifest m = r.sign("1.1.0", "x", "zevrin-agent");
         // Changed after signing, so the signature no longer fits. If the version were not covered
         // by it, an old program could be offered under a new number.
         m.Version = "1.2.0";
         return release::encodeManifest(m);
       },
       200, "potpis ažuriranja nije ispravan", std::nullopt},
      {"tampered size",
       [](const Releases& r) {
         release::Manifest m = r.sign("1.1.0", "x", "zevrin-agent");
         m.Size += 1;
         return release::encodeManifest(m);
       },
       200, "potpis ažuriranja nije ispravan", std::nullopt},
      {"signed by another key",
       [](const Releases&) {
         // Each Releases has its own key, so this manifest is well formed and correctly signed,
         // but not by the key that fetch() passes.
         Releases other;
         return release::encodeManifest(other.sign("1.1.0", "x", "zevrin-agent"));
       },
       200, "potpis ažuriranja nije ispravan", std::nullopt},
      {"newer with a path", signedAs("1.1.0", "a/b"), 200, "neispravan naziv datoteke \"a/b\"",
       std::nullopt},
      {"newer going up", signedAs("1.1.0", "..x"), 200, "neispravan naziv datoteke \"..x\"",
       std::nullopt},
      {"server error", signedAs("1.1.0", "zevrin-agent"), 500, "latest.json: HTTP 500",
       std::nullopt},
      {"no release", signedAs("1.1.0", "zevrin-agent"), 404, "", std::nullopt},
      {"over 64 KiB",
       [](const Releases& r) {
         std::string m = release::encodeManifest(r.sign("1.1.0", "x", "zevrin-agent"));
         // Replaces the closing brace with one more field and a new brace, so the text is still
         // valid JSON. With 70000 bytes of padding it is over 65536, and the length alone must get
         // it refused.
         return m.substr(0, m.size() - 1) + ",\"pad\":\"" + std::string(70000, 'x') + "\"}";
       },
       200, "latest.json: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Reply r;
    r.status = c.status;
    r.body = c.body(releases);
    server.put("/agent/latest.json", r);
    auto got = fetch();
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_OK(got);
    // Checked before the version, as reading *got without a manifest would be undefined.
    ASSERT_EQ(got->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*got)->Version, *c.version);
    }
  }
  // Without a key nothing is fetched.
  net::HttpContext ctx;
  // The address is valid, so the error comes from the missing key and not from the network.
  auto none = fetchManifest(ctx, server.address(), "", "1.0.0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "ova verzija nema ključ za ažuriranja");
}

TEST_F(Fetch, DownloadsCheckedWhileStreaming) {
  // The version holds a slash and a space, which must not reach the file name as they are: the
  // target below has an underscore for each, and so stays directly in the update folder.
  const release::Manifest good = releases.sign("1.1.0/beta 2", program, "zevrin-agent");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "" for none
  };
  std::string tampered = program;
  // The length is unchanged, so this case gets past the size check and is caught by the digest at
  // the end.
  tampered[tampered.size() / 2] ^= 1;
  // "far longer" reports one byte over the expected size and not twice the size: the download
  // stops at the first byte too many, so a server cannot fill the disk. A body that is too short
  // is noticed only when it ends.
  const Case cases[] = {
      {"as signed", program, 200, ""},
      {"tampered", tampered, 200, "SHA-256 se ne slaže s potpisanim manifestom"},
      {"one byte longer", program + "x", 200,
       "veličina " + std::to_string(program.size() + 1) + ", očekivano " +
           std::to_string(program.size())},
      {"one byte shorter", program.substr(1), 200,
       "veličina " + std::to_string(program.size() - 1) + ", očekivano " +
           std::to_string(program.size())},
      {"far longer", program + program, 200,
       "veličina " + std::to_string(program.size() + 1) + ", očekivano " +
           std::to_string(program.size())},
      {"missing", "nije pronađeno", 404, "zevrin-agent: HTTP 404"},
  };
  const std::string target = dir.file("update/zevrin-agent-1.1.0_beta_2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Reply r;
    r.status = c.status;
    r.body = c.body;
    server.put("/agent/zevrin-agent", r);
    net::HttpContext ctx;
    auto got = downloadUpdate(ctx, server.address(), good, dir.file("update"));
    if (c.error.empty()) {
      ASSERT_OK(got);
      // The local name is built from the version, while the address on the server uses the file
      // name from the manifest.
      EXPECT_EQ(*got, target);
      EXPECT_EQ(contentOf(*got), program);
      ::unlink(got->c_str());
      // The file has just been deleted, so the folder checks of the later cases see only what
      // their own download left.
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(folderEmpty()) << "the failed download stays";
  }
}

// Answers with the program's length announced and only half of it sent,
// then closes the connection: a server that stops mid-download.
TEST_F(Fetch, ServerStoppingMidDownloadLeavesNothing) {
  const release::Manifest m = releases.sign("1.1.0", program, "zevrin-agent");
  testsupport::TcpAcceptor cut([&](testsupport::tcp::socket& s) {
    std::string head;
    // Reads the request up to the blank line that ends its head before anything is sent.
    boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n");
    // The announced length is what makes the break visible. Without it, closing the connection
    // would be a normal end of the body, and only the size check could notice the missing half.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(program.size()) +
                        "\r\nConnection: close\r\n\r\n" + program.substr(0, program.size() / 2);
    boost::asio::write(s, boost::asio::buffer(reply));
  });
  net::HttpContext ctx;
  auto got =
      downloadUpdate(ctx, "ws://127.0.0.1:" + std::to_string(cut.port()), m, dir.file("update"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(folderEmpty());
}

// A disk that takes no more than 64 KiB of a file (the limit on file size
// gives the writer the same failure as a full disk).
TEST_F(Fetch, FullDiskLeavesNothing) {
  const release::Manifest m = releases.sign("1.1.0", program, "zevrin-agent");
  Releases::publish(server, m, program);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // 64 << 10 is 65536 bytes, below the program's size, so the download begins normally and fails
  // partway through the file.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  net::HttpContext ctx;
  auto got = downloadUpdate(ctx, server.address(), m, dir.file("update"));
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  ASSERT_FALSE(got.ok());
  // The error must come from writing the file. A network error would also leave the folder empty
  // and prove nothing about a full disk.
  EXPECT_NE(got.error().text().find("write"), std::string::npos) << got.error().text();
  EXPECT_TRUE(folderEmpty());
}

}  // namespace
}  // namespace zevrin::update
