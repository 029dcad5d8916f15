#include "release/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "release/crypto.h"

namespace zevrin::release {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<KeyPair> keyPairOf(EVP_PKEY* key) {
  KeyPair out;
  out.seed.resize(32);
  out.publicKey.resize(32);
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.seed.data()),
                                   &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.publicKey.data()),
                                  &pubLen) != 1 ||
      seedLen != 32 || pubLen != 32)
    return Error::make("ključ nije Ed25519");
  return out;
}

Result<Pkey> pkeyOf(const KeyPair& key) {
  if (key.seed.size() != 32) return Error::make("privatni ključ mora imati 32 bajta");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(key.seed), 32));
  if (!k) return Error::make("privatni ključ nije ispravan");
  return k;
}

}  // namespace

Result<KeyPair> generateKeyPair() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return Error::make("stvaranje ključa nije uspjelo");
  return keyPairOf(k.get());
}

Result<KeyPair> keyPairFromSeed(std::string_view seed) {
  auto k = pkeyOf(KeyPair{std::string(seed), {}});
  if (!k.ok()) return k.error();
  return keyPairOf(k->get());
}

Result<KeyPair> parsePrivateKey(std::string_view file) {
  if (file.size() == 32) return keyPairFromSeed(file);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  if (!bio) return Error::make("čitanje ključa nije uspjelo");
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return Error::make("datoteka nije privatni ključ (PEM ili 32 bajta)");
  if (EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return Error::make("ključ nije Ed25519");
  return keyPairOf(k.get());
}

Result<std::string> privateKeyPem(const KeyPair& key) {
  auto k = pkeyOf(key);
  if (!k.ok()) return k.error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), k->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error::make("zapis ključa nije uspio");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> sign(const KeyPair& key, std::string_view message) {
  auto k = pkeyOf(key);
  if (!k.ok()) return k.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != 64)
    return Error::make("potpisivanje nije uspjelo");
  return sig;
}

Result<Manifest> signProgram(const KeyPair& key, std::string_view version, std::string_view program,
                             std::string_view fileName) {
  Manifest m;
  m.Version = std::string(version);
  m.SHA256 = sha256Hex(program);
  m.Size = static_cast<int64_t>(program.size());
  m.File = std::string(fileName);
  auto sig = sign(key, signedMessage(m.Version, m.SHA256, m.Size));
  if (!sig.ok()) return sig.error();
  m.Sig = base64Encode(*sig);
  return m;
}

}  // namespace zevrin::release
