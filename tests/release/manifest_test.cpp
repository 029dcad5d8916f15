#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "release/crypto.h"
#include "release/manifest.h"
#include "release/signing.h"
#include "release/versions.h"
#include "signed_release.h"
#include "support/expect_ok.h"

using namespace zevrin;
using namespace zevrin::release;
using zevrin::release_test::SignedRelease;
using zevrin::release_test::upperCase;

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Ed25519, MatchesTheStandardTestVector) {
  // RFC 8032, section 7.1, test 1 (empty message).
  const std::string seed =
      unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pair = keyPairFromSeed(seed);
  ASSERT_OK(pair);
  EXPECT_EQ(pair->publicKey, pub);
  auto made = sign(*pair, "");
  ASSERT_OK(made);
  EXPECT_EQ(*made, sig);
  EXPECT_TRUE(ed25519Verify(pub, "", sig));
  EXPECT_FALSE(ed25519Verify(pub, "x", sig));
  EXPECT_FALSE(ed25519Verify(pub.substr(1), "", sig));
  EXPECT_FALSE(ed25519Verify(pub, "", sig.substr(1)));
}

TEST(Base64, StandardAlphabetWithPaddingOnly) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xfe", 3)), "+//+");
  EXPECT_EQ(base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64Decode("+//+"), std::string("\xfb\xff\xfe", 3));
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "-_8=", "Zm 9v", "Z=g="})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

TEST(Manifest, SignedMessageIsTheVersionLowercaseDigestAndSize) {
  EXPECT_EQ(signedMessage("v1.2", "ABCdef09", 42), "zevrin-agent\nv1.2\nabcdef09\n42\n");
  EXPECT_EQ(signedMessage("", "", -1), "zevrin-agent\n\n\n-1\n");
}

TEST(Manifest, JsonWritesEveryKeyAndReadsWithoutCase) {
  EXPECT_EQ(encodeManifest({}), R"({"version":"","sha256":"","size":0,"file":"","signature":""})");
  Manifest m{"1.0", "AB", 7, "a&b.exe", "c2ln"};
  EXPECT_EQ(encodeManifest(m),
            R"({"version":"1.0","sha256":"AB","size":7,"file":"a\u0026b.exe","signature":"c2ln"})");
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
  auto other = decodeManifest(R"({"VERSION":"2","Size":9,"extra":[1],"Signature":"x"})");
  ASSERT_OK(other);
  EXPECT_EQ(*other, (Manifest{"2", "", 9, "", "x"}));
  EXPECT_FALSE(decodeManifest(R"({"size":"9"})").ok());
  EXPECT_FALSE(decodeManifest(R"({"size":1.5})").ok());
  EXPECT_FALSE(decodeManifest(R"([])").ok());
}

TEST_F(SignedRelease, VerifyChecksVersionDigestSizeSignatureAndKey) {
  std::string sig = *base64Decode(manifest.Sig);
  struct Case {
    const char* name;
    std::function<void(Manifest&, std::string&)> change;
    const Error* want;  // nullptr: verifies
  };
  const Error* badSig = &errBadSignature();
  const Error* badKey = &errBadPublicKey();
  std::vector<Case> cases = {
      {"as signed", [](Manifest&, std::string&) {}, nullptr},
      {"file name is not signed", [](Manifest& m, std::string&) { m.File = "../x.exe"; }, nullptr},
      {"uppercase digest", [](Manifest& m, std::string&) { m.SHA256 = upperCase(m.SHA256); },
       nullptr},
      {"key with blanks and a line break", [](Manifest&, std::string& k) { k = " " + k + "\n"; },
       nullptr},
      {"other version", [](Manifest& m, std::string&) { m.Version = "1.4.3"; }, badSig},
      {"other digest",
       [](Manifest& m, std::string&) { m.SHA256[0] = m.SHA256[0] == 'a' ? 'b' : 'a'; }, badSig},
      {"size one larger", [](Manifest& m, std::string&) { m.Size += 1; }, badSig},
      {"tampered signature byte",
       [sig](Manifest& m, std::string&) {
         std::string s = sig;
         s[10] ^= 0x01;
         m.Sig = base64Encode(s);
       },
       badSig},
      {"signature of 63 bytes",
       [sig](Manifest& m, std::string&) { m.Sig = base64Encode(sig.substr(0, 63)); }, badSig},
      {"signature not base64", [](Manifest& m, std::string&) { m.Sig = "not base64!"; }, badSig},
      {"empty signature", [](Manifest& m, std::string&) { m.Sig.clear(); }, badSig},
      {"other key",
       [](Manifest&, std::string& k) { k = base64Encode(generateKeyPair()->publicKey); }, badSig},
      {"key of 31 bytes",
       [this](Manifest&, std::string& k) { k = base64Encode(key.publicKey.substr(0, 31)); },
       badKey},
      {"key of 33 bytes",
       [this](Manifest&, std::string& k) { k = base64Encode(key.publicKey + "x"); }, badKey},
      {"key not base64", [](Manifest&, std::string& k) { k = "%%%"; }, badKey},
  };
  for (const Case& c : cases) {
    Manifest m = manifest;
    std::string k = publicText;
    c.change(m, k);
    Error e = verify(k, m);
    if (!c.want) {
      EXPECT_OK(e) << c.name;
    } else {
      EXPECT_TRUE(e.is(*c.want)) << c.name << ": " << e.text();
      EXPECT_EQ(e.text(), c.want->text()) << c.name;
    }
  }
  EXPECT_EQ(badKey->text(), "javni ključ za ažuriranja nije ispravan");
  EXPECT_EQ(badSig->text(), "potpis ažuriranja nije ispravan");
}

TEST(Versions, PartsAndOrder) {
  struct Parts {
    const char* text;
    std::vector<int64_t> want;
  };
  for (const Parts& p : std::vector<Parts>{
           {"1.2.10", {1, 2, 10}},
           {" v0.6.6\n", {0, 6, 6}},
           {"1.x.3", {1, 0, 3}},
           {"V1.2", {0, 2}},
           {"vv1", {0}},
           {"", {0}},
           {"1..2.", {1, 0, 2, 0}},
           {"1.3.0-beta.2", {1, 3, 0}},
           {"1.2+7", {1, 2}},
           {"1.2 build 5", {1, 2}},
           {"007.1", {7, 1}},
           {"99999999999999999999.1", {0, 1}},
       })
    EXPECT_EQ(versionParts(p.text), p.want) << p.text;

  struct Order {
    const char* a;
    const char* b;
    int want;
  };
  for (const Order& o : std::vector<Order>{
           {"v1.2.10", "1.2.9", 1},
           {"1.2.9", "v1.2.10", -1},
           {"1.2", "1.2.0", 0},
           {"1.2.0.0.1", "1.2", 1},
           {"1.3.0-beta", "1.3.0", 0},
           {"1.2+7", "1.2", 0},
           {"0.6.6", "0.6.7", -1},
           {"0.10", "0.9.9", 1},
           {"", "0.0", 0},
           {"garbage", "0", 0},
       })
    EXPECT_EQ(compareVersions(o.a, o.b), o.want) << o.a << " vs " << o.b;
}

}  // namespace
