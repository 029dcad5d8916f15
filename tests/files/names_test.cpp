// Names from the technician: what cleanName makes of hostile and odd names,
// free names beside existing files, and lexical paths.
#include <gtest/gtest.h>

#include <set>

#include "files/names.h"

using namespace zevrin::files;

TEST(CleanName, HostileAndOddNames) {
  struct {
    std::string in, out;
  } cases[] = {
      // A name is never a path.
      {"../x", "x"},
      {"/etc/x", "x"},
      {"a/b", "b"},
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"dir/", "_"},
      {"..", "_"},
      {".", "_"},
      {"/", "_"},
      // Control characters, NUL included, and the reserved characters.
      {std::string("a\0b", 3), "a_b"},
      {"a\tb\x1f", "a_b_"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>:\"|?*", "_______"},
      // White space trimmed, then trailing dots and blanks.
      {"  name. . ", "name"},
      {"\xc2\xa0name\xe2\x80\x83", "name"},
      {"name\xe2\x80\x83.", "name"},
      {"name\xc2\x85. \xc2\xa0.", "name"},
      {"", "_"},
      {". . .", "_"},
      {".bashrc", ".bashrc"},
      // Device names, with any extension, in any case.
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"Lpt9.log", "_Lpt9.log"},
      {"com1.tar.gz", "com1.tar.gz"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"Čaša ž.txt", "Čaša ž.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

TEST(CleanName, LongNamesAreCutKeepingShortExtensions) {
  std::string pdf = std::string(296, 'a') + ".pdf";
  EXPECT_EQ(cleanName(pdf), std::string(196, 'a') + ".pdf");
  std::string longExt = std::string(270, 'b') + "." + std::string(29, 'x');  // a 30-byte extension
  EXPECT_EQ(cleanName(longExt), std::string(200, 'b'));
  std::string noDot(300, 'c');
  EXPECT_EQ(cleanName(noDot), std::string(200, 'c'));
  // A cut never splits a character: "č" is two bytes and byte 200 is its second.
  std::string wide = std::string(199, 'd') + "\xc4\x8d" + std::string(50, 'e');
  EXPECT_EQ(cleanName(wide), std::string(199, 'd'));
  std::string wideExt = std::string(195, 'f') + "\xc4\x8d" + std::string(50, 'g') + ".pdf";
  EXPECT_EQ(cleanName(wideExt), std::string(195, 'f') + ".pdf");
  // A device name marked after the cut stays within the length.
  EXPECT_EQ(cleanName("CON." + std::string(250, 'x')), "_CON." + std::string(195, 'x'));
  // A cut that ends in a dot, a blank or other white space loses those too.
  for (std::string end : {". ", " ", ".", " \xc2\xa0", " . "}) {
    std::string kept(kMaxNameBytes - end.size(), 'h');
    EXPECT_EQ(cleanName(kept + end + std::string(40, 'i')), kept) << end;
  }
}

TEST(FreeName, NumbersAlternativesBesideExistingFiles) {
  std::set<std::string> there = {"report.pdf", "report (2).pdf", "README", ".bashrc"};
  auto taken = [&](const std::string& n) { return there.count(n) > 0; };
  EXPECT_EQ(freeName("/d", "new.txt", taken), "/d/new.txt");
  EXPECT_EQ(freeName("/d", "report.pdf", taken), "/d/report (3).pdf");
  EXPECT_EQ(freeName("/d", "README", taken), "/d/README (2)");
  EXPECT_EQ(freeName("/", "README", taken), "/README (2)");
  // The extension of a dot file is all of it.
  EXPECT_EQ(freeName("/d", ".bashrc", taken), "/d/ (2).bashrc");
  // All 999 taken: a time stamp, unchecked.
  std::string last = freeName("/d", "x.txt", [](const std::string&) { return true; });
  EXPECT_TRUE(last.rfind("/d/x (", 0) == 0 && last.size() > 20 &&
              last.substr(last.size() - 5) == ").txt")
      << last;
}

TEST(Paths, CleanParentBaseJoin) {
  struct {
    const char* in;
    const char* clean;
    const char* parent;
    const char* base;
  } cases[] = {
      {"/", "/", "/", "/"},
      {"/home/ana", "/home/ana", "/home", "ana"},
      {"/home/ana/", "/home/ana", "/home", "ana"},
      {"//home//./ana/../bo", "/home/bo", "/home", "bo"},
      {"/..", "/", "/", "/"},
      {"/../etc/x", "/etc/x", "/etc", "x"},
      {"/tmp", "/tmp", "/", "tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(parentPath(c.in), c.parent) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(joinPath("/", "a"), "/a");
  EXPECT_EQ(joinPath("/d", "a"), "/d/a");
}

TEST(Sanitize, KeepsOnlyPlainCharacters) {
  EXPECT_EQ(sanitize("zevrin-agent-0.6.6"), "zevrin-agent-0.6.6");
  EXPECT_EQ(sanitize("../a b/č"), ".._a_b___");
}
