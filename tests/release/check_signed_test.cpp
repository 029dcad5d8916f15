#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "release/check_signed.h"
#include "release/update_key.h"
#include "signed_release.h"
#include "support/expect_ok.h"

using namespace zevrin;
using namespace zevrin::release;
using zevrin::release_test::SignedRelease;
using zevrin::release_test::upperCase;

namespace {

TEST_F(SignedRelease, CheckSignedComparesTheProgramWithItsManifest) {
  auto resign = [this](Manifest m) {
    m.Sig = base64Encode(*sign(key, signedMessage(m.Version, m.SHA256, m.Size)));
    return m;
  };
  Manifest upper = manifest;
  upper.SHA256 = upperCase(upper.SHA256);
  Manifest longer = manifest;  // correctly signed, one byte more than the program
  longer.Size += 1;
  longer = resign(longer);
  Manifest shorter = manifest;
  shorter.Size -= 1;
  shorter = resign(shorter);
  Manifest forged = manifest;
  forged.Size += 1;  // not signed

  std::string changed = program;
  changed[3] ^= 0x20;
  struct Case {
    const char* name;
    std::string key;
    std::string program;
    std::optional<Manifest> manifest;
    const Error* want;
  };
  std::vector<Case> cases = {
      {"no key accepts anything", "", "whatever", std::nullopt, nullptr},
      {"blank key accepts anything", " \n", "whatever", forged, nullptr},
      {"signed program", publicText, program, manifest, nullptr},
      {"uppercase digest", publicText, program, upper, nullptr},
      {"no manifest", publicText, program, std::nullopt, &errUnsignedPackage()},
      {"size one larger than the program", publicText, program, longer, &errProgramMismatch()},
      {"size one smaller than the program", publicText, program, shorter, &errProgramMismatch()},
      {"other program bytes", publicText, changed, manifest, &errProgramMismatch()},
      {"signature broken", publicText, program, forged, &errBadSignature()},
      {"bad key", "abc", program, manifest, &errBadPublicKey()},
  };
  for (const Case& c : cases) {
    Error e = checkSignedWith(c.key, c.program, c.manifest);
    if (!c.want) {
      EXPECT_OK(e) << c.name;
    } else {
      EXPECT_TRUE(e.is(*c.want)) << c.name << ": " << e.text();
    }
  }
  EXPECT_EQ(errUnsignedPackage().text(),
            "instalacija nema potpisa – preuzmite je ponovno s admin stranice");
  EXPECT_EQ(errProgramMismatch().text(), "program u instalaciji ne odgovara potpisu");
}

TEST(CheckSigned, BuildWithoutKeyChecksNothing) {
  if (!updatePublicKey().empty()) GTEST_SKIP() << "built with a release key";
  EXPECT_OK(checkSigned("any bytes", std::nullopt));
  EXPECT_OK(checkSigned("any bytes", Manifest{"1", "00", 1, "x", "bad"}));
}

}  // namespace
