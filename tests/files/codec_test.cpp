// The file channel's messages as text and bytes, and sizes in log lines.
#include <gtest/gtest.h>

#include "files/file_msg.h"
#include "files/human_size.h"
#include "support/expect_ok.h"

using namespace zevrin;
using namespace zevrin::files;

// The unknown key "x" holds an array and the decode still succeeds, so an extra key does no harm.
// 4294967295 is 2^32 - 1, the largest ID a request can carry.
TEST(FileMsg, DecodesRequestsLeavingMissingKeysAtZero) {
  auto m =
      decodeFileMsg(R"({"t":"put","id":4294967295,"name":"a.txt","size":12,"dir":"/tmp","x":[1]})");
  ASSERT_OK(m);
  EXPECT_EQ(m->T, "put");
  EXPECT_EQ(m->ID, 4294967295u);
  EXPECT_EQ(m->Name, "a.txt");
  EXPECT_EQ(m->Size, 12);
  EXPECT_EQ(m->Dir, "/tmp");
  EXPECT_EQ(m->Path, "");

  // Keys match without regard to letter case.
  auto g = decodeFileMsg(R"({"T":"get","ID":7,"Path":"/etc/hosts"})");
  ASSERT_OK(g);
  EXPECT_EQ(g->T, "get");
  EXPECT_EQ(g->ID, 7u);
  EXPECT_EQ(g->Path, "/etc/hosts");
  auto empty = decodeFileMsg("{}");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->T, "");
  EXPECT_EQ(empty->ID, 0u);
}

// The texts fail in different ways: empty, not an object, a known key of the wrong type, an id
// that is negative, fractional or one past 2^32 - 1, and an object cut off before its closing
// brace.
TEST(FileMsg, RefusesWhatIsNoRequest) {
  for (const char* text : {
           "",
           "ls",
           "[]",
           "\"ls\"",
           "{\"t\":1}",
           "{\"t\":\"get\",\"id\":-1}",
           "{\"t\":\"get\",\"id\":4294967296}",
           "{\"t\":\"get\",\"id\":1.5}",
           "{\"t\":\"put\",\"size\":\"12\"}",
           "{\"t\":\"ls\",\"path\":[]}",
           "{\"t\":\"ls\"",
       })
    EXPECT_FALSE(decodeFileMsg(text).ok()) << text;
}

TEST(FileMsg, AnswersKeepKeysInByteOrderAndRecordsInFieldOrder) {
  std::vector<fileEntry> entries = {{"c", true, 0, 1000}, {"A <b>.txt", false, 5, -1}};
  EXPECT_EQ(
      encodeListing("/home/ana", entries, "/home"),
      R"({"entries":[{"n":"c","d":true,"s":0,"m":1000},)"
      R"({"n":"A \u003cb\u003e.txt","s":5,"m":-1}],"parent":"/home","path":"/home/ana","t":"ls"})");
  EXPECT_EQ(encodeListing("/", {}, ""), R"({"entries":[],"parent":"","path":"/","t":"ls"})");
  // The last literal needs the delimiter j because its text contains )" after the slash, which
  // would end a plain raw string.
  EXPECT_EQ(encodeStartPage({{"Preuzimanja", "/home/ana/Downloads"}, {"Lokalni disk (/)", "/"}}),
            R"({"entries":[],"path":"","places":[{"n":"Preuzimanja","p":"/home/ana/Downloads"},)"
            R"j({"n":"Lokalni disk (/)","p":"/"}],"t":"ls"})j");
  EXPECT_EQ(encodeStartPage({}), R"({"entries":[],"path":"","places":[],"t":"ls"})");
  EXPECT_EQ(encodeFileStart(3, "a.bin", 1 << 20),
            R"({"id":3,"name":"a.bin","size":1048576,"t":"file"})");
  EXPECT_EQ(encodeEnd(3), R"({"id":3,"t":"end"})");
  EXPECT_EQ(encodeDone(9, "/tmp/a (2).txt"), R"({"id":9,"path":"/tmp/a (2).txt","t":"done"})");
  // A zero number leaves "id" out, and an empty path leaves "path" out.
  EXPECT_EQ(encodeErr(0, "/root", "open /root: Permission denied"),
            R"({"e":"open /root: Permission denied","path":"/root","t":"err"})");
  EXPECT_EQ(encodeErr(5, "", "neispravan zahtjev"),
            R"({"e":"neispravan zahtjev","id":5,"t":"err"})");
}

TEST(FileMsg, PiecesCarryTheirNumberBigEndian) {
  char head[4];
  putNumber(head, 0x01020304);
  EXPECT_EQ(std::string(head, 4), std::string("\x01\x02\x03\x04", 4));
  // The two literals are kept apart because a, b and c are hex digits, so "\x01abc" would be read
  // as one long escape. The length is given because the bytes include zeros.
  const std::string msg = std::string("\xff\x00\x00\x01", 4) + "abc";
  auto p = splitPiece(msg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 0xff000001u);
  EXPECT_EQ(p->second, "abc");
  const std::string number("\x00\x00\x00\x02", 4);
  auto bare = splitPiece(number);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, 2u);
  EXPECT_EQ(bare->second, "");
  EXPECT_FALSE(splitPiece(std::string("\x00\x00\x01", 3)));
}

TEST(HumanSize, Units) {
  struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1536, "2 kB"},  // a half rounds to the even neighbour
      {2560, "2 kB"},
      {1048575, "1024 kB"},
      {1048576, "1.0 MB"},
      {200 * 1048576LL, "200.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5 * 1073741824LL, "5.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.text) << c.n;
}
