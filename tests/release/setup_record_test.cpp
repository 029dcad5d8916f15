/*
 * Checks the setup record that a package carries at its end: the unsigned form, appended to a
 * program, and the signed form, placed inside the certificate table of a PE image. Helpers put
 * packages together byte by byte, so the readers are tested against a layout written out here and
 * not only against the builders. The refusal tests walk tables of named cases, and the round trips
 * embed a configuration, split the package again and compare the program with the original bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pe_image.h"
#include "release/le_bytes.h"
#include "release/package.h"
#include "release/pe.h"
#include "release/setup_config.h"
#include "release/setup_record.h"
#include "support/expect_ok.h"

using namespace zevrin;
using namespace zevrin::release;
using zevrin::release_test::makeSignedPE;
using zevrin::release_test::PeImage;
using zevrin::release_test::PeImageSpec;

namespace {

// The literal is split after the escape because E is a hex digit and would be read as part of it.
// The length 8 keeps the final zero byte, which a plain C string would lose.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\2\1\1\0",
                             8) +
                         std::string(500, '\x90');

std::string u32(uint32_t v) {
  std::string s;
  appendU32(s, v);
  return s;
}

// program | text | n | magic, with n given separately so that it can lie.
std::string unsignedPackage(const std::string& program, const std::string& text, uint32_t n,
                            std::string_view magic = kSetupMagic) {
  return program + text + u32(n) + std::string(magic);
}

// A JSON object of exactly size bytes.
std::string jsonOfSize(size_t size) {
  std::string head = R"({"server":"wss://a","company":")";
  // The 2 is for the closing quote and brace. The head takes 31 bytes, so size 16384 gets 16351
  // letters; a size below 33 would wrap around.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// image | gap zeros | text | T | D | C | n | "ZVNSIGN1", with the Security
// directory's Size enlarged to end at the end of the file.
std::string signedPackage(const PeImage& img, const std::string& text, uint32_t priorSize,
                          uint32_t priorLength, uint32_t priorChecksum, size_t gap) {
  // The record ends in 24 fixed bytes: four 32-bit numbers and the 8-byte magic. The three prior
  // values are what a reader puts back into the headers, so a test can pass wrong ones here.
  std::string out = img.bytes + std::string(gap, '\0') + text + u32(priorSize) + u32(priorLength) +
                    u32(priorChecksum) + u32(static_cast<uint32_t>(text.size())) +
                    std::string(kSignedSetupMagic);
  // The image's checksum field is left as it was, unlike in a package made by embedSignedSetup.
  putU32(out, img.securityOffset + 4, static_cast<uint32_t>(out.size() - img.tableOffset));
  putU32(out, img.tableOffset, static_cast<uint32_t>(out.size() - img.tableOffset));
  return out;
}

SetupConfig sampleConfig() {
  SetupConfig c;
  c.Server = "wss://podrska.example.hr";
  c.EnrollKey = "tvrtka-123";
  c.Mode = "quick";
  c.Company = "Tvrtka <d.o.o.>";
  c.Manifest = Manifest{"0.6.7", "ab12", 1000, "zevrin-agent-0.6.7.exe", "c2ln"};
  return c;
}

TEST(SetupConfig, WritesServerAlwaysAndTheRestWhenSet) {
  EXPECT_EQ(encodeSetupConfig({}), R"({"server":""})");
  EXPECT_EQ(encodeSetupConfig(sampleConfig()),
            R"({"server":"wss://podrska.example.hr","enrollKey":"tvrtka-123","mode":"quick",)"
            R"("company":"Tvrtka \u003cd.o.o.\u003e","manifest":{"version":"0.6.7",)"
            R"("sha256":"ab12","size":1000,"file":"zevrin-agent-0.6.7.exe","signature":"c2ln"}})");
  auto back = decodeSetupConfig(encodeSetupConfig(sampleConfig()));
  ASSERT_OK(back);
  EXPECT_EQ(*back, sampleConfig());
  // Keys match in any letter case, an unknown key is skipped and a null manifest counts as not
  // set.
  auto loose = decodeSetupConfig(R"({"Server":"ws://x","PASSWORD":"p","other":1,"manifest":null})");
  ASSERT_OK(loose);
  EXPECT_EQ(loose->Server, "ws://x");
  EXPECT_EQ(loose->Password, "p");
  EXPECT_FALSE(loose->Manifest.has_value());
  EXPECT_FALSE(decodeSetupConfig(R"({"server":1})").ok());
  EXPECT_FALSE(decodeSetupConfig(R"({"manifest":"x"})").ok());
}

// A file without a usable trailer gives errNoSetup, as a plain program does. Once the magic, n and
// the text's position fit, bad JSON is an error of its own, so a damaged configuration is not
// taken for a missing one.
TEST(SetupTrailer, ReadsOnlyValidUnsignedTrailers) {
  const std::string good = R"({"server":"wss://a","mode":"quick"})";
  const auto n = static_cast<uint32_t>(good.size());
  struct Case {
    const char* name;
    std::string file;
    const char* wantError;  // nullptr: read; "" : errNoSetup
  };
  // n is accepted from 1 to 16384, and the text may begin at offset 0 but not before it. The good
  // text has 35 bytes: with the signed magic it would need 35 + 24 = 59 bytes, but that file has
  // 47, so it counts as having no setup.
  std::vector<Case> cases = {
      {"plain program", kElf, ""},
      {"shorter than 12 bytes", "ZVNSETUP", ""},
      {"only the tail", u32(0) + "ZVNSETUP", ""},
      {"wrong magic", unsignedPackage(kElf, good, n, "ZVNSETUQ"), ""},
      {"lowercase magic", unsignedPackage(kElf, good, n, "zvnsetup"), ""},
      {"n = 0", unsignedPackage(kElf, "", 0), ""},
      {"n = 16385", unsignedPackage(kElf, jsonOfSize(16385), 16385), ""},
      {"n past the start of the file", unsignedPackage("", good, n + 1), ""},
      {"truncated in the text", unsignedPackage("", good.substr(3), n), ""},
      {"signed magic, too short for its tail", unsignedPackage("", good, n, kSignedSetupMagic), ""},
      {"n = 16384", unsignedPackage(kElf, jsonOfSize(16384), 16384), nullptr},
      {"record at the very start", unsignedPackage("", good, n), nullptr},
      {"record", unsignedPackage(kElf, good, n), nullptr},
      {"not JSON", unsignedPackage(kElf, "{server", 7),
       "konfiguracija instalacije: neispravan JSON"},
      {"not an object", unsignedPackage(kElf, "[1]", 3),
       "konfiguracija instalacije: json: konfiguracija nije objekt"},
      {"wrong type", unsignedPackage(kElf, R"({"mode":true})", 13),
       "konfiguracija instalacije: json: polje \"mode\" nije tekst"},
  };
  for (const Case& c : cases) {
    auto found = readSetupBytes(c.file);
    if (!c.wantError) {
      ASSERT_OK(found) << c.name;
      EXPECT_EQ(found->config.Server, "wss://a") << c.name;
      continue;
    }
    ASSERT_FALSE(found.ok()) << c.name;
    if (*c.wantError == '\0') {
      EXPECT_TRUE(found.error().is(errNoSetup())) << c.name << ": " << found.error().text();
    } else {
      EXPECT_FALSE(found.error().is(errNoSetup())) << c.name;
      EXPECT_EQ(found.error().text(), c.wantError) << c.name;
    }
  }
  EXPECT_EQ(errNoSetup().text(), "nema ugrađene konfiguracije");
}

TEST(SetupTrailer, UnsignedSplitGivesExactlyTheProgramBytes) {
  const std::string text = encodeSetupConfig(sampleConfig());
  const std::string file = unsignedPackage(kElf, text, static_cast<uint32_t>(text.size()));
  auto found = readSetupBytes(file);
  ASSERT_OK(found);
  EXPECT_EQ(found->jsonOffset, kElf.size());
  auto split = splitSetup(file);
  ASSERT_OK(split);
  EXPECT_EQ(split->program, kElf);
  EXPECT_EQ(split->config, sampleConfig());
  auto made = appendSetup(kElf, sampleConfig());
  ASSERT_OK(made);
  EXPECT_EQ(*made, file);

  auto none = splitSetup(kElf);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(errNoSetup()));
}

TEST(SetupTrailer, ReadsTheTailAndTheTextOnlyAndPassesReadErrorsOn) {
  // A 13 MB program that is never held in memory.
  const uint64_t size = 13'000'000;
  const std::string text = R"({"server":"wss://b"})";
  const std::string tail = text + u32(static_cast<uint32_t>(text.size())) + "ZVNSETUP";
  std::vector<std::pair<uint64_t, size_t>> reads;
  auto reader = [&](uint64_t offset, size_t n) -> Result<std::string> {
    reads.emplace_back(offset, n);
    std::string out;
    for (uint64_t i = offset; i < offset + n; ++i)
      out += i >= size - tail.size() ? tail[i - (size - tail.size())] : 'p';
    return out;
  };
  auto found = readSetup(reader, size);
  ASSERT_OK(found);
  EXPECT_EQ(found->config.Server, "wss://b");
  // The last 12 bytes hold n and the magic; n then tells where the text lies. The whole tail is 32
  // bytes long, so the reads are 12 bytes at 12999988 and 20 bytes at 12999968.
  EXPECT_EQ(reads, (std::vector<std::pair<uint64_t, size_t>>{{size - 12, 12},
                                                             {size - tail.size(), text.size()}}));

  const Error failure = Error::make("disk je otišao");
  int calls = 0;
  auto failing = [&](uint64_t offset, size_t n) -> Result<std::string> {
    // Fails on the second call, which is the read of the text. Setting calls to 1 beforehand moves
    // the failure to the first read, that of the last 12 bytes.
    if (++calls == 2) return failure;
    return reader(offset, n);
  };
  auto tailOk = readSetup(failing, size);  // the text read fails
  ASSERT_FALSE(tailOk.ok());
  EXPECT_TRUE(tailOk.error().is(failure));
  calls = 1;
  auto tailFails = readSetup(failing, size);
  ASSERT_FALSE(tailFails.ok());
  EXPECT_TRUE(tailFails.error().is(failure));
}

TEST(PeFields, LocatesChecksumAndCertificateTable) {
  for (bool plus : {false, true}) {
    // With lfanew at 200 the checksum is at 288 and the security entry at 368 for PE32+ or 352 for
    // PE32, which has 16 bytes less before its directories.
    PeImage img = makeSignedPE({.pe32plus = plus, .lfanew = 0xC8});
    auto pe = parsePE(img.bytes);
    ASSERT_TRUE(pe.has_value()) << plus;
    EXPECT_EQ(pe->checksumOffset, 0xC8u + 88);
    EXPECT_EQ(pe->securityOffset, 0xC8u + (plus ? 136 : 120) + 32);
    EXPECT_EQ(pe->tableOffset, img.tableOffset);
    EXPECT_EQ(pe->tableSize, img.tableSize);
  }
}

TEST(PeFields, RefusesWhatIsNoPEImage) {
  const PeImage img = makeSignedPE({.pe32plus = true});
  const uint32_t e = img.lfanew;
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = img.bytes;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const uint32_t dirs = e + 136;
  // The fixed part from e_lfanew on takes 26 bytes: signature 4, file header 20, magic 2. With L -
  // 25 one byte is lacking. 0xFFFFFFF0 + 26 wraps to 10 in 32 bits and would then seem to lie
  // inside the file.
  std::vector<Case> cases = {
      {"shorter than 64 bytes", img.bytes.substr(0, 63)},
      {"no MZ", with(0, "ZM")},
      {"e_lfanew zero", with(60, u32(0))},
      {"e_lfanew past L - 26", with(60, u32(static_cast<uint32_t>(img.bytes.size() - 25)))},
      {"e_lfanew far out", with(60, u32(0xFFFFFFF0))},
      {"no PE signature", with(e, std::string("PE\0\1", 4))},
      {"other optional header magic", with(e + 24, std::string("\x07\x01", 2))},
      {"four data directories", with(e + 132, u32(4))},
      {"shorter than the directories", img.bytes.substr(0, dirs + 39)},
  };
  for (const Case& c : cases) EXPECT_FALSE(parsePE(c.bytes).has_value()) << c.name;
  // The fifth directory ends at dirs + 40 = 304, so this prefix is just long enough. The table
  // itself is cut off, so a parsed result does not prove that the table lies within the bytes.
  EXPECT_TRUE(parsePE(img.bytes.substr(0, dirs + 40)).has_value());
  EXPECT_TRUE(parsePE(with(e + 132, u32(5))).has_value());
}

TEST(PeFields, ChecksumFoldsCarriesSkipsItsFieldAndAddsTheLength) {
  // Words 0xFFFF and 0x0002 carry into 0x0002; the checksum field counts as
  // zero; an odd last byte is a word of its own; then the length is added.
  const std::string b("\xff\xff\x02\x00\xaa\xbb\xcc\xdd\x01", 9);
  // 0xFFFF + 0x0002 = 0x10001, whose carry folds back in to give 0x0002; with the odd byte and the
  // length the sum is 12.
  EXPECT_EQ(peChecksum(b, 4), 0x0002u + 0x0001u + 9u);
  std::string other = b;
  // Offset 5 lies inside the field at 4 to 7, so the checksum can be computed with an old value
  // still in place.
  other[5] = '\x11';
  EXPECT_EQ(peChecksum(other, 4), peChecksum(b, 4));
  EXPECT_EQ(peChecksum(std::string(64, '\0'), 8), 64u);
}

TEST(SignedSetup, PackageRestoresTheSignedProgramExactly) {
  for (bool plus : {false, true}) {
    for (size_t extra = 0; extra < 8; ++extra) {  // every padding length
      const PeImage img = makeSignedPE({.pe32plus = plus, .certDataSize = 1000 + 3 * extra});
      SetupConfig cfg = sampleConfig();
      // One more byte of text per round moves the end of the record, so the padding that brings
      // the table back to a multiple of 8 differs each time.
      cfg.Company += std::string(extra, '!');
      auto package = embedSignedSetup(img.bytes, cfg);
      ASSERT_OK(package);
      const std::string& p = *package;
      const uint32_t enlarged = static_cast<uint32_t>(p.size() - img.tableOffset);
      EXPECT_EQ(enlarged % 8, 0u);
      EXPECT_EQ(getU32(p, img.securityOffset), img.tableOffset);
      EXPECT_EQ(getU32(p, img.securityOffset + 4), enlarged);
      EXPECT_EQ(getU32(p, img.tableOffset), enlarged);
      EXPECT_EQ(getU32(p, img.checksumOffset), peChecksum(p, img.checksumOffset));
      EXPECT_NE(getU32(p, img.checksumOffset), getU32(img.bytes, img.checksumOffset));
      EXPECT_EQ(p.substr(p.size() - 8), "ZVNSIGN1");
      // Counted from the end, the fixed part holds T at 24, D at 20, C at 16, n at 12 and the
      // magic at 8. T, D and C are the old values of the fields that embedding overwrites.
      EXPECT_EQ(getU32(p, p.size() - 24), img.tableSize);
      EXPECT_EQ(getU32(p, p.size() - 20), img.entryLength);
      EXPECT_EQ(getU32(p, p.size() - 16), getU32(img.bytes, img.checksumOffset));

      auto split = splitSetup(p);
      ASSERT_OK(split);
      EXPECT_EQ(split->config, cfg);
      EXPECT_TRUE(split->program == img.bytes) << "PE32+ " << plus << ", extra " << extra;
    }
  }
}

TEST(SignedSetup, PlacementRulesAreChecked) {
  const PeImage img = makeSignedPE({.pe32plus = true});
  const std::string text = R"({"server":"wss://a"})";
  // C is an arbitrary value, not the real checksum of the image. The accepted cases get it back in
  // the program, so splitting restores what the record says and does not compute it anew.
  const uint32_t T = img.tableSize, D = img.entryLength, C = 0xC0FFEE;
  // Changes only the directory's Size, by a signed amount; the entry length still reaches the end
  // of the file.
  auto shrinkTable = [&](std::string p, int64_t by) {
    putU32(p, img.securityOffset + 4,
           static_cast<uint32_t>(getU32(p, img.securityOffset + 4) + by));
    return p;
  };
  std::string notPE = signedPackage(img, text, T, D, C, 0);
  notPE[0] = 'X';
  // A table at offset 8 that covers the whole file: the header fields to
  // restore would lie beyond the restored bytes.
  std::string early = signedPackage(img, text, 8, 8, C, 0);
  // With a table at 8 and a prior size of 8 the restored program would be 16 bytes, while its
  // checksum field is at 128 + 88 = 216.
  putU32(early, img.securityOffset, 8);
  putU32(early, img.securityOffset + 4, static_cast<uint32_t>(early.size() - 8));
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  };
  // T is 1248 and D 1242 for the default image. The text must not begin before the prior table
  // ends: T + 8 puts that end 1256 bytes after the table's start, but a gap of 4 puts the text at
  // 1252. A refusal here is errBadSignedSetup and not errNoSetup, so a broken signed package is
  // not mistaken for a plain program.
  std::vector<Case> cases = {
      {"builder layout", signedPackage(img, text, T, D, C, 4), true},
      {"no gap at all", signedPackage(img, text, T, D, C, 0), true},
      {"a gap of any length", signedPackage(img, text, T, D, C, 13), true},
      {"prior length equal to prior size", signedPackage(img, text, T, T, C, 0), true},
      {"table ends before the end of the file",
       shrinkTable(signedPackage(img, text, T, D, C, 0), -8), false},
      {"table ends past the end of the file", shrinkTable(signedPackage(img, text, T, D, C, 0), 8),
       false},
      {"prior size 7", signedPackage(img, text, 7, 0, C, 0), false},
      {"prior size smaller than prior length", signedPackage(img, text, T, T + 8, C, 0), false},
      {"text inside the prior table", signedPackage(img, text, T + 8, D, C, 4), false},
      {"not a PE image", notPE, false},
      {"ELF with a signed trailer",
       kElf + text + u32(0) + u32(0) + u32(0) + u32(static_cast<uint32_t>(text.size())) +
           "ZVNSIGN1",
       false},
      {"header beyond the restored bytes", early, false},
  };
  for (const Case& c : cases) {
    auto split = splitSetup(c.file);
    if (c.ok) {
      ASSERT_OK(split) << c.name;
      std::string want = img.bytes;
      putU32(want, img.securityOffset + 4, T);
      // Taken from the record in the file, because one accepted case uses T and not D as the prior
      // length.
      putU32(want, img.tableOffset, getU32(c.file, c.file.size() - 20));
      putU32(want, img.checksumOffset, C);
      EXPECT_TRUE(split->program == want) << c.name;
    } else {
      ASSERT_FALSE(split.ok()) << c.name;
      EXPECT_TRUE(split.error().is(errBadSignedSetup())) << c.name << ": " << split.error().text();
    }
  }
  EXPECT_EQ(errBadSignedSetup().text(),
            "potpisani program: neispravna konfiguracija u tablici potpisa");
}

TEST(SignedSetup, BuilderRefusesImagesItCannotSign) {
  const PeImage img = makeSignedPE();
  std::string unsignedImage = img.bytes.substr(0, img.tableOffset);
  putU32(unsignedImage, img.securityOffset, 0);
  putU32(unsignedImage, img.securityOffset + 4, 0);
  std::string trailing = img.bytes + "x";
  std::string tooLong = img.bytes;
  putU32(tooLong, img.tableOffset, img.tableSize + 8);
  SetupConfig huge;
  // The company alone reaches the limit, so the keys and quotes around it push the record over.
  huge.Company = std::string(kMaxSetupJson, 'c');
  struct Case {
    const char* name;
    std::string image;
    SetupConfig cfg;
  };
  for (const Case& c : std::vector<Case>{
           {"ELF program", kElf, {}},
           {"no certificate table", unsignedImage, {}},
           {"table not at the end", trailing, {}},
           {"entry longer than the table", tooLong, {}},
           {"record over 16384 bytes", img.bytes, huge},
       })
    EXPECT_FALSE(embedSignedSetup(c.image, c.cfg).ok()) << c.name;
  EXPECT_FALSE(appendSetup(kElf, huge).ok());
  SetupConfig largest;
  // One letter makes the encoder write the key, which it leaves out for an empty company. That
  // text is 27 bytes, 26 of them fixed, so the limit less 26 letters fills the record exactly.
  largest.Company = "x";
  largest.Company = std::string(kMaxSetupJson - encodeSetupConfig(largest).size() + 1, 'c');
  ASSERT_EQ(encodeSetupConfig(largest).size(), kMaxSetupJson);
  auto made = embedSignedSetup(img.bytes, largest);
  ASSERT_OK(made);
  auto split = splitSetup(*made);
  ASSERT_OK(split);
  EXPECT_EQ(split->config, largest);
}

}  // namespace
