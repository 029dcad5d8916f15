/*
 * Converts manifests to and from JSON and checks their signatures. Verification rebuilds the
 * signed text from the manifest's fields, so any change to signedMessage's layout invalidates
 * signatures made over the old one. Decoding checks the JSON's form only; a decoded manifest has
 * proved nothing until verify accepts it.
 */
#include "release/manifest.h"

#include "core/strings.h"
#include "release/crypto.h"

namespace zevrin::release {

const Error& errBadPublicKey() {
  static const Error e = Error::make("javni ključ za ažuriranja nije ispravan");
  return e;
}

const Error& errBadSignature() {
  static const Error e = Error::make("potpis ažuriranja nije ispravan");
  return e;
}

std::string encodeManifest(const Manifest& m) {
  return json::Object()
      .str("version", m.Version)
      .str("sha256", m.SHA256)
      .num("size", m.Size)
      .str("file", m.File)
      .str("signature", m.Sig)
      .done();
}

Result<Manifest> manifestFromJson(const json::Value& v) {
  Manifest m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Error::make("json: manifest nije objekt");
  if (Error e = json::first(json::get(v, "version", m.Version), json::get(v, "sha256", m.SHA256),
                            json::get(v, "size", m.Size), json::get(v, "file", m.File),
                            json::get(v, "signature", m.Sig));
      !e.ok())
    return e;
  return m;
}

Result<Manifest> decodeManifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  return manifestFromJson(*parsed);
}

std::string signedMessage(std::string_view version, std::string_view sha256, int64_t size) {
  // The digest is lowercased so that both spellings of it give the same signed bytes.
  return cat("zevrin-agent\n", version, "\n", toLower(sha256), "\n", size, "\n");
}

Error verify(std::string_view publicKeyText, const Manifest& m) {
  auto key = base64Decode(trimSpace(publicKeyText));
  // A key that is not base64 or not 32 bytes is reported apart from a bad signature, as it is a
  // fault of the key and not of the manifest.
  if (!key || key->size() != 32) return errBadPublicKey();
  auto sig = base64Decode(m.Sig);
  // Only the encoding is checked here; a signature of the wrong length fails in ed25519Verify and
  // ends in the same error.
  if (!sig) return errBadSignature();
  if (!ed25519Verify(*key, signedMessage(m.Version, m.SHA256, m.Size), *sig))
    return errBadSignature();
  return {};
}

}  // namespace zevrin::release
