// What the update tests share: a signing key of their own, programs that
// answer "version" (small shell scripts), a release server on 127.0.0.1 that
// serves a manifest and a program file the test can spoil, and an
// installation in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "release/crypto.h"
#include "release/manifest.h"
#include "release/signing.h"
#include "support/expect_ok.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace zevrin::update::testing {

// A program that prints version on "version" (with a line break) and pads
// itself to about size bytes with a comment, so downloads come in pieces.
inline std::string programText(const std::string& version, size_t size = 200000) {
  std::string s = "#!/bin/sh\n[ \"$1\" = version ] && echo " + version + "\nexit 0\n# ";
  while (s.size() < size) s += "padding ";
  return s + "\n";
}

// The version a program file answers, or "" when it does not run.
inline std::string answerOf(const std::string& program) {
  ProcessOptions o;
  o.timeout = std::chrono::seconds(10);
  o.stdoutOnly = true;
  auto r = runCaptured({program, "version"}, o);
  if (!r.ok() || r->exitCode != 0) return "";
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Waits until pred holds, at most limit.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string contentOf(const std::string& path) {
  auto t = readFile(path);
  return t.ok() ? *t : std::string("<none>");
}

inline void writeProgram(const std::string& path, const std::string& text) {
  ASSERT_OK(writeFileAtomic(path, text, 0755));
}

using testsupport::TempDir;

// A release server: "/agent/latest.json" and "/agent/<file>" from what the
// test put there; everything else 404.
class ReleaseServer {
 public:
  ReleaseServer() : http_([this](const testsupport::SeenRequest& r) { return answer(r); }) {}

  void put(const std::string& path, testsupport::Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[path] = std::move(r);
  }
  void putBody(const std::string& path, std::string body) {
    testsupport::Reply r;
    r.body = std::move(body);
    put(path, std::move(r));
  }
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    replies_.erase(path);
  }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(http_.port()); }
  // The request targets so far.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  testsupport::Reply answer(const testsupport::SeenRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = replies_.find(r.target);
    if (it != replies_.end()) return it->second;
    testsupport::Reply none;
    none.status = 404;
    return none;
  }

  std::mutex mu_;
  std::map<std::string, testsupport::Reply> replies_;
  testsupport::HttpServer http_;
};

// Signs releases with a key of the test's own and publishes them.
class Releases {
 public:
  Releases() {
    auto k = release::generateKeyPair();
    EXPECT_OK(k);
    if (k.ok()) key_ = *k;
  }
  std::string publicKey() const { return release::base64Encode(key_.publicKey); }
  const release::KeyPair& key() const { return key_; }

  release::Manifest sign(const std::string& version, const std::string& program,
                         const std::string& file) const {
    auto m = release::signProgram(key_, version, program, file);
    EXPECT_OK(m);
    return m.ok() ? *m : release::Manifest{};
  }
  // Publishes manifest m and program on server.
  static void publish(ReleaseServer& server, const release::Manifest& m,
                      const std::string& program) {
    server.putBody("/agent/latest.json", release::encodeManifest(m));
    server.putBody("/agent/" + m.File, program);
  }

 private:
  release::KeyPair key_;
};

}  // namespace zevrin::update::testing
