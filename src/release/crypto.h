// The primitives behind release signatures: standard base64, SHA-256 and
// plain Ed25519 verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zevrin::release {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict standard base64: length a multiple of four, padding only at the end;
// nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);

// SHA-256 of bytes as lowercase hexadecimal text.
std::string sha256Hex(std::string_view bytes);

// SHA-256 over bytes that come in pieces (a download as it streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far as lowercase hexadecimal text; the
  // object takes no further bytes afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Plain Ed25519 (no pre-hashing, no context) with a 32-byte public key and a
// 64-byte signature; false for any other length.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace zevrin::release
