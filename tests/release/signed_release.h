// A release signed with a key of the test's own, for the tests of
// signatures and of the signature check of packages.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "release/crypto.h"
#include "release/manifest.h"
#include "release/signing.h"
#include "support/expect_ok.h"

namespace zevrin::release_test {

inline std::string upperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = release::generateKeyPair();
    ASSERT_OK(k);
    key = *k;
    publicText = release::base64Encode(key.publicKey);
    auto m = release::signProgram(key, "1.4.2", program, "zevrin-agent-1.4.2");
    ASSERT_OK(m);
    manifest = *m;
  }
  release::KeyPair key;
  std::string publicText;
  std::string program = std::string(
      "\x7f"
      "ELF program bytes\0\1\2",
      22);
  release::Manifest manifest;
};

}  // namespace zevrin::release_test
