// The records of the local channels and their framing, as bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/timefmt.h"
#include "local/pipe_records.h"
#include "support/expect_ok.h"

namespace zevrin::local {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Local time as on a computer in Croatia in winter, for the test's span.
class ZagrebTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because that call may change the storage getenv
    // points into.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "Europe/Zagreb", 1);
    ::tzset();
  }
  void TearDown() override {
    oldTZ_ ? ::setenv("TZ", oldTZ_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, so that TearDown unsets it again instead of leaving it as an
  // empty string.
  std::optional<std::string> oldTZ_;
};

// 2026-12-18T21:31:15+01:00.
const std::chrono::system_clock::time_point kStart = sys_seconds(seconds(1797625875));

using Records = ZagrebTime;

TEST_F(Records, StatusAnswerIsWrittenByteForByte) {
  pipeResponse r;
  r.ID = "123456789";
  r.Server = "wss://podrska.example";
  r.Version = "0.6.6";
  r.Online = true;
  // The two times cover both forms of the fraction: 250 ms is written as .25 without a trailing
  // zero, and a whole second has no fraction. The +01:00 offset comes from the zone the fixture
  // sets.
  r.Sessions = std::vector<sessionInfo>{{"ana <&>", kStart + milliseconds(250)},
                                        {"ID + lozinka", kStart + seconds(60)}};
  r.Password = "abcd2345";
  EXPECT_EQ(responseLine(r),
            "{\"id\":\"123456789\",\"server\":\"wss://podrska.example\",\"version\":\"0.6.6\","
            "\"online\":true,\"sessions\":[{\"technician\":\"ana \\u003c\\u0026\\u003e\","
            "\"since\":\"2026-12-18T21:31:15.25+01:00\"},{\"technician\":\"ID + lozinka\","
            "\"since\":\"2026-12-18T21:32:15+01:00\"}],\"password\":\"abcd2345\"}\n");

  // Without sessions the list is empty, not left out; optional keys in order.
  pipeResponse none;
  none.Sessions.emplace();
  none.Installing = none.Installed = none.NoPassword = true;
  none.Ended = 2;
  none.Error = "nepoznata naredba";
  EXPECT_EQ(encode(none),
            "{\"id\":\"\",\"server\":\"\",\"version\":\"\",\"online\":false,\"sessions\":[],"
            "\"installing\":true,\"installed\":true,\"ended\":2,\"noPassword\":true,"
            "\"error\":\"nepoznata naredba\"}");

  // The service's answers carry no session list at all.
  pipeResponse service;
  // Sessions is left unset here, which is written as null; the emplaced empty list above is
  // written as [].
  service.Error = "sas.dll nije dostupan";
  EXPECT_EQ(encode(service),
            "{\"id\":\"\",\"server\":\"\",\"version\":\"\",\"online\":false,\"sessions\":null,"
            "\"error\":\"sas.dll nije dostupan\"}");

  EXPECT_EQ(requestLine(pipeRequest{"pw-new"}), "{\"cmd\":\"pw-new\"}\n");
}

TEST_F(Records, AnswersReadBackAndTolerateOtherSpellings) {
  pipeResponse r;
  r.ID = "123456789";
  r.Online = true;
  // The extra nanosecond checks that the finest digit of the time survives writing and reading.
  r.Sessions = std::vector<sessionInfo>{{"ana", kStart + std::chrono::nanoseconds(1)}};
  r.Installing = true;
  r.Ended = 3;
  r.Password = "pw";
  r.NoPassword = true;
  r.Error = "x";
  auto back = decodeResponse(responseLine(r));
  ASSERT_OK(back);
  EXPECT_EQ(encode(*back), encode(r));
  ASSERT_TRUE(back->Sessions);
  // Compared separately because equal encodings prove too little: a writer that dropped the
  // nanosecond would give the same text for both records.
  EXPECT_EQ(back->Sessions->at(0).Since, r.Sessions->at(0).Since);

  // Keys without regard to case, unknown keys ignored, null as absent.
  auto odd = decodeResponse(
      "{\"ID\":\"9\",\"Sessions\":[{\"Technician\":\"marko\",\"SINCE\":\"2026-12-18T20:31:15Z\","
      "\"x\":1},null],\"noPASSWORD\":true,\"future\":{\"a\":[1]},\"error\":null}");
  ASSERT_OK(odd);
  EXPECT_EQ(odd->ID, "9");
  EXPECT_TRUE(odd->NoPassword);
  ASSERT_TRUE(odd->Sessions);
  // The null element is kept as a default record, not skipped, so the list has two entries and the
  // second has an empty technician.
  ASSERT_EQ(odd->Sessions->size(), 2u);
  EXPECT_EQ(odd->Sessions->at(0).Technician, "marko");
  // 20:31:15Z and 21:31:15+01:00 are the same instant, so the offset in the text must be applied
  // when reading.
  EXPECT_EQ(odd->Sessions->at(0).Since, kStart);
  EXPECT_EQ(odd->Sessions->at(1).Technician, "");

  // A null list and an empty one must stay distinct after reading, as they are when written.
  auto nullList = decodeResponse("{\"sessions\":null}");
  ASSERT_OK(nullList);
  EXPECT_FALSE(nullList->Sessions);
  auto emptyList = decodeResponse("{\"sessions\":[]}");
  ASSERT_OK(emptyList);
  ASSERT_TRUE(emptyList->Sessions);
  EXPECT_TRUE(emptyList->Sessions->empty());
}

TEST(RecordsDecode, RefusesWhatIsNotTheRecord) {
  auto req = decodeRequest("{\"cmd\":\"status\"}\n");
  ASSERT_OK(req);
  EXPECT_EQ(req->Cmd, "status");
  EXPECT_FALSE(req->sameSession);
  // The key is matched whatever its case, but sameSession is not taken from the bytes even when
  // the client sends true.
  auto caseFolded = decodeRequest("{\"CMD\":\"end\",\"sameSession\":true}");
  ASSERT_OK(caseFolded);
  EXPECT_EQ(caseFolded->Cmd, "end");
  EXPECT_FALSE(caseFolded->sameSession) << "a client cannot claim the console";

  // Covers empty input, a cut-off object, text or a second object after the first, values that are
  // not objects, and a cmd of the wrong type.
  for (const char* bad :
       {"", "\n", "status", "{\"cmd\":\"status\"", "{\"cmd\":\"status\"}x", "[\"status\"]", "null",
        "\"status\"", "{\"cmd\":5}", "{\"cmd\":[]}", "{\"cmd\":\"a\"}{\"cmd\":\"b\"}", "\xff\xfe"})
    EXPECT_FALSE(decodeRequest(bad).ok()) << bad;
  // Values are not converted: the text "true" is no boolean and 1.5 is no count. A number inside
  // the session list is refused, although null is accepted there.
  for (const char* bad :
       {"[]", "{\"online\":\"true\"}", "{\"ended\":1.5}", "{\"sessions\":{}}", "{\"sessions\":[1]}",
        "{\"sessions\":[{\"since\":\"jučer\"}]}", "{\"sessions\":[{\"since\":5}]}",
        "{\"sessions\":[{\"technician\":true}]}"})
    EXPECT_FALSE(decodeResponse(bad).ok()) << bad;
}

TEST(RecordsFraming, LinesEndAtTheFirstLineFeedWithinTheLimit) {
  struct Case {
    std::vector<std::string> chunks;
    LineReader::State want;
    std::string line;
  };
  // The line feed counts towards the limit, so the longest line that fits has kMaxRequestLine - 1
  // bytes before it. One more byte is already TooLong, even before a line feed arrives.
  std::string longest(kMaxRequestLine - 1, 'a');
  for (const Case& c : std::vector<Case>{
           {{"{\"cmd\":\"status\"}\n"}, LineReader::State::Done, "{\"cmd\":\"status\"}"},
           {{"{\"cmd\"", ":\"st", "atus\"}\nrest"},
            LineReader::State::Done,
            "{\"cmd\":\"status\"}"},
           {{"a\nb\n"}, LineReader::State::Done, "a"},
           {{"\n"}, LineReader::State::Done, ""},
           {{"{\"cmd\":"}, LineReader::State::More, ""},
           {{longest + "\n"}, LineReader::State::Done, longest},
           {{longest, "\n"}, LineReader::State::Done, longest},
           {{longest + "a"}, LineReader::State::TooLong, ""},
           {{longest, "a\n"}, LineReader::State::TooLong, ""},
           {{std::string(2000, 'a')}, LineReader::State::TooLong, ""},
       }) {
    LineReader r(kMaxRequestLine);
    // The state is checked after the last chunk only, so a line split across chunks must give the
    // same result as one fed whole.
    for (auto& chunk : c.chunks) r.feed(chunk);
    EXPECT_EQ(r.state(), c.want) << c.chunks[0].substr(0, 40);
    if (c.want == LineReader::State::Done) {
      EXPECT_EQ(r.line(), c.line);
    }
  }
  // Once decided, later bytes change nothing.
  LineReader r(8);
  // Eight bytes without a line feed fill the limit of 8, leaving no room for the line feed, so the
  // reader decides at once and the next feed cannot turn it into Done.
  EXPECT_EQ(r.feed("12345678"), LineReader::State::TooLong);
  EXPECT_EQ(r.feed("\n"), LineReader::State::TooLong);
}

// Arbitrary bytes, and valid records with bytes changed, neither crash nor
// hang the readers (the sanitizer builds watch for the rest).
TEST(RecordsFraming, ArbitraryBytesAreRefusedOrRead) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  pipeResponse r;
  r.ID = "123456789";
  r.Sessions = std::vector<sessionInfo>{{"ana", kStart}};
  const std::string valid = responseLine(r);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    // Even rounds use 0 to 299 random bytes; odd rounds damage a valid record, which gets further
    // into the decoder than pure noise usually does.
    if (i % 2 == 0) {
      bytes.resize(rng() % 300);
      for (auto& c : bytes) c = static_cast<char>(rng());
    } else {
      bytes = valid;
      // The bound is drawn anew on each pass: k = 0 always enters and k = 4 never does, so one to
      // four writes are made, some of which may hit the same position or leave the byte as it was.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    LineReader lines(kMaxRequestLine);
    lines.feed(bytes);
    decodeRequest(bytes).ignore();  // any outcome, as long as it returns
    // What is read is written again as a record that reads back the same.
    if (auto resp = decodeResponse(bytes); resp.ok()) {
      auto again = decodeResponse(encode(*resp));
      ASSERT_OK(again) << encode(*resp);
      // The encodings are compared with each other, not with the input, since a readable input may
      // spell its keys differently or hold unknown ones that are not written back.
      EXPECT_EQ(encode(*again), encode(*resp));
    }
  }
}

}  // namespace
}  // namespace zevrin::local
