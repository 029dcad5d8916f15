// Release manifests from the update server: any text decodes or gives an
// error, and a decoded manifest encodes to one that decodes equal. Its
// signature verifies against a key exactly when it is that key's signature
// of the manifest's own fields: the fuzzer's signature never does (unless it
// is the real one), the real one always does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "release/crypto.h"
#include "release/manifest.h"
#include "release/signing.h"

using namespace zevrin;

namespace {

const release::KeyPair& key() {
  static const release::KeyPair k = *release::keyPairFromSeed(std::string(32, '\x2a'));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = release::decodeManifest(in);
  if (!m.ok()) return 0;
  std::string once = release::encodeManifest(*m);
  auto again = release::decodeManifest(once);
  fuzz::check(again.ok() && *again == *m, "a manifest changes on its way back", once,
              again.ok() ? release::encodeManifest(*again) : again.error().text());

  const std::string pub = release::base64Encode(key().publicKey);
  auto sig = release::sign(key(), release::signedMessage(m->Version, m->SHA256, m->Size));
  fuzz::check(sig.ok(), "signing failed");
  release::Manifest signedOne = *m;
  signedOne.Sig = release::base64Encode(*sig);
  fuzz::check(release::verify(pub, signedOne).ok(), "the key's own signature does not verify",
              release::encodeManifest(signedOne));
  if (m->Sig != signedOne.Sig)
    fuzz::check(!release::verify(pub, *m).ok(), "another signature verifies", once);
  return 0;
}
