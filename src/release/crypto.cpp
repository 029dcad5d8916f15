/*
 * Implements base64 by hand and leaves hashing and signature checks to OpenSSL's EVP interface.
 * OpenSSL objects are held by unique_ptr with the deleters below, so early returns free them.
 * One-shot and streamed digests share hexText and so come out in the same form.
 */
#include "release/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace zevrin::release {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; -1 marks a character outside it, including '=', which is how misplaced
// padding gets refused.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  // Three bytes form a 24-bit number that is cut into four 6-bit digits. A lone "M" (0x4D) gives v
  // = 0x4D0000, the digits 19 and 16, and so "TQ==".
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t keeps a byte above 0x7F from being sign-extended over its neighbours.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    size_t left = in.size() - i;
    if (left > 1) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (left > 2) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone. For "TQ==" pad is 2, so two digits are read
    // and one byte comes out.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      int s = sextet(text[i + j]);
      if (s < 0) return std::nullopt;
      // Digit j lands at bit 18, 12, 6 or 0, the mirror of the shifts in base64Encode.
      v |= static_cast<uint32_t>(s) << (18 - 6 * j);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

namespace {

std::string hexText(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hexText(md.data(), len);
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md) EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr);
}

// The destructor must stand after Ctx is complete, since unique_ptr deletes it here.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (ctx_->md) EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

// Finalising ends the context, so this can be called once per object.
std::string Sha256::hex() {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  // A context that could not be made gives an empty text, which matches no
  // digest.
  if (!ctx_->md || EVP_DigestFinal_ex(ctx_->md.get(), md.data(), &len) != 1) return "";
  return hexText(md.data(), len);
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // The lengths are checked first, as the key constructor and the verification take raw buffers.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest type stays null because Ed25519 hashes internally; it also needs the whole message
  // in one call, not in updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL may return 0 or a negative number on failure, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace zevrin::release
