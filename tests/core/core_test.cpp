/*
 * Exercises the base layer the rest of the program stands on: errors, JSON, command line flags,
 * logging, file helpers, random passwords, text and time formatting, clocks, timers and task
 * groups. Most tests call a function and compare its result with a fixed value. The logging tests
 * share process-wide state instead: they put a logRing in as the output, log, read the ring's
 * bytes and then set a sink on descriptor 2 again, so a test that returned early would leave its
 * ring in place for the next one. The file tests work in a temporary folder of their own, and the
 * timer and task tests wait on real threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "core/timefmt.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace zevrin;

namespace {

// Two errors are the same only if one stems from the other. Wrapping puts a prefix and a colon
// before the text, and is() still finds the base through both layers.
TEST(Errors, WrapKeepsIdentityAndText) {
  const Error base = Error::make("ekran se nije promijenio");
  Error wrapped = Error::wrap("snimanje", Error::wrap("monitor 1", base));
  EXPECT_EQ(wrapped.text(), "snimanje: monitor 1: ekran se nije promijenio");
  EXPECT_TRUE(wrapped.is(base));
  EXPECT_FALSE(wrapped.is(Error::make("ekran se nije promijenio")));  // same text, other error
  // withText replaces the whole text and still keeps the identity, so callers can reword an error
  // without breaking is() checks further up.
  EXPECT_TRUE(Error::withText("fatal: enroll", base).is(base));
  // A default Error means success: it matches no real error and passes EXPECT_OK.
  EXPECT_FALSE(Error().is(base));
  EXPECT_OK(Error());
}

TEST(Json, WritesRecordsInOrderAndEscapes) {
  // The opt writers leave a field out when its value is empty, false or zero, so "empty", "f" and
  // "z" are missing from the result, while num and str write what they are given. raw inserts its
  // text as ready JSON without quoting it, so the caller must pass a valid value.
  json::Object o;
  o.str("type", "a<b>&c").optStr("empty", "").optBool("f", false).optNum("z", 0).num("n", -3);
  o.raw("data", R"({"x":1})").strList("l", {"\"q\"", "\n"});
  EXPECT_EQ(o.done(),
            R"({"type":"a\u003cb\u003e\u0026c","n":-3,"data":{"x":1},"l":["\"q\"","\n"]})");
  // Maps come out in key order; invalid UTF-8 becomes U+FFFD.
  json::Value m = {{"t", "x"}, {"caps", {"h264"}}, {"name", std::string("a\xff")}};
  EXPECT_EQ(json::encode(m), R"({"caps":["h264"],"name":"a\ufffd","t":"x"})");
  EXPECT_EQ(json::encode(json::Value{{"a", 1}, {"b", {1, 2}}}, 2),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

// Case is ignored in both directions: "SID" in the text is found as "sid", and "ok" in the text is
// found as "OK".
TEST(Json, ReadsFieldsWithoutCaseAndChecksTypes) {
  auto v = json::parse(R"({"SID":"1","Delay":5,"ok":true,"list":["a"],"unknown":{}})");
  ASSERT_OK(v);
  std::string sid;
  int64_t delay = 0;
  bool ok = false;
  std::vector<std::string> list;
  EXPECT_OK(json::get(*v, "sid", sid));
  EXPECT_OK(json::get(*v, "delay", delay));
  EXPECT_OK(json::get(*v, "OK", ok));
  EXPECT_OK(json::get(*v, "list", list));
  EXPECT_EQ(sid, "1");
  EXPECT_EQ(delay, 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  EXPECT_FALSE(json::get(*v, "sid", delay).ok());  // text where a number belongs
  EXPECT_FALSE(json::get(*v, "delay", sid).ok());
  EXPECT_FALSE(json::parse("{nope").ok());
}

// The limit is inclusive: kMaxDepth levels parse and one more is refused, with an error that names
// the limit.
TEST(Json, RefusesNestingBeyondTheLimitButNotBracketsInStrings) {
  auto nested = [](int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
  };
  EXPECT_OK(json::parse(nested(json::kMaxDepth)));
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "neispravan JSON: ugniježđen dublje od 1000 razina");
  // The 5000 brackets are inside a string and count for nothing. The escaped quote after them does
  // not end that string, so the brace that follows is text as well and the real depth is 1.
  EXPECT_OK(json::parse(R"({"a":")" + std::string(5000, '[') + R"(\"{"})"));
}

TEST(Flags, ParsesTheConventions) {
  std::string server;
  bool demo = false, unattended = true;
  int64_t fps = 0;
  FlagSet fs("zevrin-agent");
  fs.text(&server, "server", "ws://x", "adresa");
  fs.boolean(&demo, "demo", false, "demo");
  fs.boolean(&unattended, "allow-unattended", true, "bez potvrde");
  fs.integer(&fps, "fps", 15, "kadrovi");
  // One call covers the accepted forms: a value as the next argument or after "=", one dash or
  // two, and a switch with or without a value. The first argument that is no flag goes to rest().
  ASSERT_EQ(
      fs.parse({"-server", "wss://a", "--demo", "-allow-unattended=false", "-fps=30", "rest"}),
      FlagSet::Outcome::Ok);
  EXPECT_EQ(server, "wss://a");
  EXPECT_TRUE(demo);
  EXPECT_FALSE(unattended);
  EXPECT_EQ(fps, 30);
  EXPECT_EQ(fs.rest(), std::vector<std::string>{"rest"});

  // A value that does not fit the flag's type, a missing value and an unknown flag are all errors.
  // "--" ends the flags, so the "-nope" after it is a plain argument and the outcome is Ok.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help},        {{"-help"}, FlagSet::Outcome::Help},
      {{"-nope"}, FlagSet::Outcome::Error},    {{"-fps", "x"}, FlagSet::Outcome::Error},
      {{"-server"}, FlagSet::Outcome::Error},  {{"-demo=maybe"}, FlagSet::Outcome::Error},
      {{"--", "-nope"}, FlagSet::Outcome::Ok},
  };
  for (auto& c : cases) EXPECT_EQ(fs.parse(c.args), c.want) << c.args[0];
  EXPECT_NE(fs.usage().find("-server string\n    \tadresa (default \"ws://x\")"),
            std::string::npos);
}

TEST(Logging, RingKeepsTheLastMegabyte) {
  logRing ring;
  std::string chunk(1000, 'a');
  // 3072 chunks of 1000 bytes are 3072000 bytes, almost three times what the ring holds, so it has
  // to wrap. The first letter of a chunk runs through the alphabet to tell the chunks apart.
  for (int i = 0; i < 3 * 1024; ++i) {
    chunk[0] = static_cast<char>('a' + i % 26);
    ring.write(chunk);
  }
  std::string b = ring.bytes();
  ASSERT_EQ(b.size(), 1048576u);
  EXPECT_EQ(b.back(), 'a');
  // The last chunk has index 3071, and 3071 % 26 is 3, so it begins with 'd'. Finding that letter
  // exactly 1000 bytes before the end shows that bytes() puts the wrapped content back in the
  // order of writing.
  EXPECT_EQ(b.substr(b.size() - 1000, 1),
            std::string(1, static_cast<char>('a' + (3 * 1024 - 1) % 26)));
}

TEST(Logging, LineFormatAndTee) {
  auto captured = std::make_shared<logRing>();
  logging::setOutput(captured);
  logging::setDateTime(false);
  logf("Spojen %d", 1);
  // logf adds the line feed itself, and line() does not double the one already there. The pattern
  // below would not match if an empty line came between.
  logging::line("gotov\n");
  logging::setDateTime(true);
  logf("datum");
  logging::teeLog();
  logging::teeLog();  // flattening: the ring gets each line once
  logf("u prsten");
  std::string out = captured->bytes();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("^\\d\\d:\\d\\d:\\d\\d Spojen 1\n\\d\\d:\\d\\d:\\d\\d gotov\n")));
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d datum\n")));
  std::string ring = logging::ring().bytes();
  // Equal first and last positions mean at most one occurrence. They are also equal when the text
  // is missing, which is why the next check is needed.
  EXPECT_EQ(ring.find("u prsten"), ring.rfind("u prsten"));
  EXPECT_NE(ring.find("u prsten"), std::string::npos);
  // The output and the date setting are global, so both are set back for the tests that run later
  // in the same process.
  logging::setOutput(std::make_shared<FdSink>(2));
  logging::setDateTime(false);
}

TEST(Logging, LinesHoldNoControlCharacters) {
  auto captured = std::make_shared<logRing>();
  logging::setOutput(captured);
  struct Case {
    std::string_view msg, written;
  };
  const Case cases[] = {
      {"Tehničar Ćiro \"C:\\x\" traži", "Tehničar Ćiro \"C:\\x\" traži"},
      // A forged line, with and without a carriage return.
      {"ime\n12:00:00 Uređaj 123 456 789 je odobrio",
       "ime\\n12:00:00 Uređaj 123 456 789 je odobrio"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      // Terminal sequences, invisible and invalid characters.
      {"\x1b[2K\x1b[1Aobrisano\x7f", "\\x1b[2K\\x1b[1Aobrisano\\x7f"},
      {"a\u202eb\u2028c\xc2\x85", "a\\u202eb\\u2028c\\u0085"},
      {"\xff\xc4", "\\xff\\xc4"},
      // One line feed at the end only ends the line; a second one shows.
      {"kraj\n", "kraj"},
      {"kraj\n\n", "kraj\\n"},
  };
  // The messages go out in the order of the table, and the checks below pair line i with case i.
  for (const auto& c : cases) logging::line(c.msg);
  logging::setOutput(std::make_shared<FdSink>(2));
  std::vector<std::string> lines;
  std::string out = captured->bytes();
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  // A message that managed to break its line would give more lines than cases, so the count is
  // checked before the lines are compared by index.
  ASSERT_EQ(lines.size(), std::size(cases)) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 9u);
    // The first nine characters are the time and a space, "HH:MM:SS ". This holds only while the
    // date is switched off, as it makes the prefix longer.
    EXPECT_EQ(lines[i].substr(9), cases[i].written);
  }
}

// Control and invisible characters of outside text are escaped, C0, DEL, C1
// and format characters alike, and so is a byte that is not UTF-8; printable
// text of any script is kept.
TEST(Text, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ana Horvat – Čakovec", "Ana Horvat – Čakovec"},
      {"C:\\Users\\x \"q\"", "C:\\Users\\x \"q\""},
      {"kvar\n12:00:00 Lažni redak", "kvar\\n12:00:00 Lažni redak"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b]0;naslov\x07", "\\x1b]0;naslov\\a"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m nel\xc2\x85",
       "csi\\u009b31m nel\\u0085"},
      {"lone\x9b cut\xc3", "lone\\x9b cut\\xc3"},
      {"\xc2\xa0nbsp \xf0\x9f\x98\x80", "\\u00a0nbsp \xf0\x9f\x98\x80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << quote(c.in);
}

// A log line is one line whatever its message holds: outside text cannot
// start a line of its own or send escape sequences to a terminal.
TEST(Logging, ControlCharactersCannotForgeALine) {
  auto captured = std::make_shared<logRing>();
  logging::setOutput(captured);
  logf("Server javlja grešku: %s", "kvar\n12:00:00 Spojen na server x\x1b[2J\xc2\x9b");
  logging::line("kraj\n");
  std::string out = captured->bytes();
  // regex_match must cover the whole output, so exactly two lines may exist, and the forged time
  // stamp has to appear in the middle of the first.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("\\d\\d:\\d\\d:\\d\\d Server javlja grešku: kvar\\\\n12:00:00 Spojen na "
                      "server x\\\\x1b\\[2J\\\\u009b\n\\d\\d:\\d\\d:\\d\\d kraj\n")))
      << out;
  logging::setOutput(std::make_shared<FdSink>(2));
}

// A log line has a limit: a longer message is cut at the start of a
// character and says how long it was, so that one event can neither write
// megabytes at once nor fill the ring on its own.
TEST(Logging, LongLinesAreCut) {
  // The ring takes 8 MiB instead of its usual one, because the marker and the whole line after it
  // must still be there when the line is read back.
  auto captured = std::make_shared<logRing>(8 << 20);
  logging::setOutput(captured);
  const size_t max = logging::kMaxLine;
  // The limit counts bytes of the message, not of the escaped line. A tab as the last allowed byte
  // is written as two characters and nothing is cut, and max escape bytes grow to four times max
  // before the "x" is dropped. With "č" the message is max + 1 bytes long; a cut at max would
  // split the letter, so only max - 1 bytes are kept.
  struct Case {
    std::string msg;
    std::string kept;  // what of the message the line holds
    bool cut;
  } cases[] = {
      {std::string(max, 'a'), std::string(max, 'a'), false},
      {std::string(66 << 20, 'k'), std::string(max, 'k'), true},
      {std::string(max - 1, 'a') + "č", std::string(max - 1, 'a'), true},
      {std::string(max - 1, 'a') + "\t", std::string(max - 1, 'a') + "\\t", false},
      {std::string(max, '\x1b') + "x",
       [&] {
         std::string e;
         for (size_t i = 0; i < max; ++i) e += "\\x1b";
         return e;
       }(),
       true},
  };
  for (const Case& c : cases) {
    // The ring keeps the lines of earlier cases too. The marker, which occurs in none of the
    // messages, shows where the current line starts.
    captured->write("|");
    logging::line(c.msg);
    std::string out = captured->bytes();
    std::string line = out.substr(out.rfind('|') + 1);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // Ten characters go: nine of time stamp at the front and the line feed at the end.
    std::string body = line.substr(9, line.size() - 10);  // no time stamp, no line feed
    // The note gives the size of the full message in bytes, so the 66 MiB case has to say
    // 69206016.
    std::string tail = c.cut ? sprintf(" … [redak skraćen: %zu bajtova]", c.msg.size()) : "";
    EXPECT_EQ(body, c.kept + tail) << c.msg.size();
  }
  logging::setOutput(std::make_shared<FdSink>(2));
}

TEST(Logging, OpenLogRotatesOnlyAboveFiveMegabytes) {
  zevrin::testsupport::TempDir tmp("core");
  std::string dir = tmp.path() + "/logs";
  std::string path = dir + "/helper.log";
  ASSERT_TRUE(logging::openLog(path));  // creates the folder
  auto fill = [&](size_t n) { std::ofstream(path, std::ios::trunc) << std::string(n, 'x'); };
  // Exactly 5 MiB is not yet above the limit: the file is kept and the byte is appended, giving 5
  // MiB + 1 and no ".1" file.
  fill(5 * 1024 * 1024);
  logging::openLog(path)->write("y");
  EXPECT_EQ(std::filesystem::file_size(path), 5u * 1024 * 1024 + 1);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  // Above the limit the file moves to ".1", replacing the older copy there, and the new log holds
  // only what is written after that. One earlier file is kept, not a series.
  fill(6 * 1024 * 1024);
  std::ofstream(path + ".1") << "old";
  logging::openLog(path)->write("new");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 6u * 1024 * 1024);
  EXPECT_EQ(*readFile(path), "new");
}

TEST(Files, ReadTailAndAtomicWrite) {
  zevrin::testsupport::TempDir tmp("core");
  std::string dir = tmp.path();
  std::string small = dir + "/small", big = dir + "/big";
  std::ofstream(small) << std::string(100, 's');
  {
    // The inner block closes the stream, so that all ten blocks are on disk before the file is
    // read.
    std::ofstream f(big);
    for (int i = 0; i < 10; ++i) f << std::string(1 << 20, static_cast<char>('0' + i));
  }
  // A file shorter than the limit comes back whole.
  EXPECT_EQ(logging::readTail(small, 4 << 20)->size(), 100u);
  auto tail = logging::readTail(big, 4 << 20);
  ASSERT_OK(tail);
  EXPECT_EQ(tail->size(), 4u << 20);
  // The file is ten blocks of 1 MiB filled with '0' to '9'. The last 4 MiB are the blocks '6' to
  // '9', so the tail must start with '6'.
  EXPECT_EQ(tail->front(), '6');
  EXPECT_FALSE(logging::readTail(dir + "/none", 10).ok());

  EXPECT_OK(writeFileAtomic(dir + "/a.json", "{}"));
  EXPECT_EQ(*readFile(dir + "/a.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.json.tmp"));
  // A missing folder is an error and is not created, unlike in openLog. Neither success nor
  // failure may leave the ".tmp" file behind.
  EXPECT_FALSE(writeFileAtomic(dir + "/missing/a.json", "{}").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing/a.json.tmp"));
}

TEST(Random, PasswordsUseTheAlphabetEvenly) {
  std::map<char, int> seen;
  for (int i = 0; i < 4000; ++i)
    for (char c : randomPassword(8)) seen[c]++;
  // The 26 small letters and 10 digits without the five that are easily confused leave 31
  // characters.
  EXPECT_EQ(seen.size(), 31u);
  for (char bad : std::string("01ilo")) EXPECT_EQ(seen.count(bad), 0u) << bad;
  // 4000 passwords of 8 are 32000 characters, about 1032 for each of the 31. The standard
  // deviation is near 32, so a tolerance of 250 is almost eight of them, and an even generator
  // practically cannot fail by chance.
  for (auto& [c, n] : seen) EXPECT_NEAR(n, 32000 / 31, 250) << c;
  EXPECT_EQ(randomPassword(8).size(), 8u);
}

TEST(Text, DurationsAndQuotes) {
  using std::chrono::seconds;
  EXPECT_EQ(formatDuration(seconds(45)), "45s");
  EXPECT_EQ(formatDuration(seconds(65)), "1m5s");
  // Zero minutes are still written between hours and seconds, while leading zero units are left
  // out, as in "45s".
  EXPECT_EQ(formatDuration(seconds(2 * 3600 + 7)), "2h0m7s");
  EXPECT_EQ(formatDuration(seconds(0)), "0s");
  // Half a second rounds up.
  EXPECT_EQ(formatDurationRounded(std::chrono::milliseconds(1500)), "2s");
  EXPECT_EQ(quote("a\"b\\\n\tč"), "\"a\\\"b\\\\\\n\\tč\"");
  EXPECT_EQ(quote("\x01\xff"), "\"\\x01\\xff\"");
  // Invisible characters such as the zero width space and the no-break space are escaped so that
  // they show, while the emoji is printable and stays.
  EXPECT_EQ(quote("a\u200bb\u00a0c\U0001F600"), "\"a\\u200bb\\u00a0c\U0001F600\"");
  // Characters are counted, not bytes: the three here take 4, 1 and 2 bytes.
  EXPECT_EQ(codePoints("a😀č"), 3u);
  // The first letter may take more than one byte, so the change works on a whole character. Text
  // that starts with a digit, or is empty, comes back unchanged.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"ana", "Ana"},
                                                                          {"šime", "Šime"},
                                                                          {"đuro", "Đuro"},
                                                                          {"čedo", "Čedo"},
                                                                          {"ćiro", "Ćiro"},
                                                                          {"žana", "Žana"},
                                                                          {"ľubo", "Ľubo"},
                                                                          {"éva", "Éva"},
                                                                          {"ян", "Ян"},
                                                                          {"1a", "1a"},
                                                                          {"", ""}})
    EXPECT_EQ(upperFirst(in), want) << in;
}

TEST(Text, Rfc3339TimesReadBack) {
  using namespace std::chrono;
  // 2026-12-18T20:31:15Z in seconds since 1970.
  const sys_seconds base{seconds(1797625875)};
  // The offset is subtracted to get UTC: 21:31:15.25 at +01:00 is 20:31:15.25, and 15:01:15 at
  // -05:30 is again 20:31:15. The last two dates are the outermost midnights that a signed 64-bit
  // count of nanoseconds since 1970 can hold; the days next to them are among the refused texts
  // below.
  for (auto [text, want] : std::vector<std::pair<std::string, system_clock::time_point>>{
           {"2026-12-18T20:31:15Z", base},
           {"2026-12-18T21:31:15.25+01:00", base + milliseconds(250)},
           {"2026-12-18T15:01:15.000000001-05:30", base + nanoseconds(1)},
           {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
           {"2262-04-11T00:00:00Z", sys_days(2262y / April / 11)},
           {"1677-09-22T00:00:00Z", sys_days(1677y / September / 22)}}) {
    auto got = parseRfc3339(text);
    ASSERT_OK(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (const char* bad :
       {"", "2026-12-18", "2026-12-18 20:31:15Z", "2026-12-18T20:31:15", "2026-12-18T20:31:15.Z",
        "2026-12-18T20:31:15.1234567890Z", "2026-02-30T00:00:00Z", "2026-12-18T24:00:00Z",
        "2026-12-18T20:31:60Z", "2026-12-18T20:31:15+0100", "2026-12-18T20:31:15+01:00x",
        "2026-1a-18T20:31:15Z",
        // Past what the clock holds.
        "2896-12-19T10:20:55Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z",
        "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59"})
    EXPECT_FALSE(parseRfc3339(bad).ok()) << bad;
  // What rfc3339Nano writes in local time reads back as the same instant.
  std::string oldTZ = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "Europe/Zagreb", 1);
  ::tzset();
  auto t = base + nanoseconds(120000);
  // 120000 ns is 0.00012 s, and trailing zeros of the fraction are dropped. Zagreb is an hour
  // ahead of UTC in December.
  EXPECT_EQ(rfc3339Nano(t), "2026-12-18T21:31:15.00012+01:00");
  auto back = parseRfc3339(rfc3339Nano(t));
  // The time zone belongs to the whole process, so it is set back before the first ASSERT, which
  // would leave the test on failure. An empty TZ is treated as one that was not set.
  oldTZ.empty() ? ::unsetenv("TZ") : ::setenv("TZ", oldTZ.c_str(), 1);
  ::tzset();
  ASSERT_OK(back);
  EXPECT_EQ(*back, t);
}

}  // namespace

namespace {

// A faster clock counts factor times what its base counts, from where the
// base stood when it was made, and sleeps that much less on the base.
TEST(Clocks, AScaledClockRunsFactorTimesFaster) {
  FakeClock base;
  base.advance(std::chrono::hours(3));
  ScaledClock fast(base, 300);
  const auto start = fast.now();
  // The scaled clock starts at the base's three hours and does not multiply them; only time that
  // passes afterwards is scaled, so 3 s on the base become 900 s, or 15 minutes.
  EXPECT_EQ(start, base.now());
  base.advance(std::chrono::seconds(3));
  EXPECT_EQ(fast.now() - start, std::chrono::minutes(15));
  fast.sleep(std::chrono::seconds(20));
  ASSERT_EQ(base.sleeps().size(), 1u);
  // 20 s divided by 300 is 66.67 ms, and the cast to milliseconds cuts that to 66.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(base.sleeps()[0]).count(), 66);
  // A factor that is no speed-up at all counts as 1.
  ScaledClock same(base, 0);
  EXPECT_EQ(same.factor(), 1);
}

TEST(Tasks, TimersRunInOrderAndCancel) {
  zevrin::Timers t;
  std::mutex mu;
  std::vector<int> fired;
  // The callbacks do not run on the test's thread, so the list is guarded here and again when it
  // is read.
  auto add = [&](int v) {
    std::lock_guard<std::mutex> lk(mu);
    fired.push_back(v);
  };
  // The timers are added out of order on purpose: they must fire by due time, 10 ms before 30 ms.
  // The one at 20 ms is cancelled while it is still pending, so cancel returns true and 9 must not
  // appear.
  t.after(std::chrono::milliseconds(30), [&] { add(2); });
  t.after(std::chrono::milliseconds(10), [&] { add(1); });
  auto id = t.after(std::chrono::milliseconds(20), [&] { add(9); });
  EXPECT_TRUE(t.cancel(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(Tasks, TimersMayBeDestroyedByTheirOwnCallback) {
  auto t = std::make_shared<zevrin::Timers>();
  std::atomic<bool> done{false};
  std::weak_ptr<zevrin::Timers> weak = t;
  // The callback owns the Timers object that runs it. A destructor that simply joined the timer
  // thread would be waiting for itself here.
  t->after(std::chrono::milliseconds(1), [&done, keep = t]() mutable {
    keep.reset();  // the last owner goes away inside the callback
    // This write goes through a reference stored in the closure, so the closure has to outlive the
    // Timers object that was just destroyed.
    done = true;
  });
  t.reset();
  EXPECT_TRUE(zevrin::testsupport::waitUntil([&] { return done.load(); }, "the callback"));
  // The flag is set before the callback has returned. The pause lets the rest of the timer
  // thread's work run while the test can still fail on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(weak.expired());
}

}  // namespace

namespace {

// The same situation for a TaskGroup: the owner of the group is kept alive only by a task in that
// group, so the group's destructor runs on that task's thread and must not wait for the task to
// end.
TEST(Tasks, AGroupMayBeDestroyedOnItsOwnTask) {
  struct Owner {
    zevrin::TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> ran{false};
  owner->tasks.spawn([&ran, keep = owner]() mutable {
    // The flag is set before the reference is dropped, so the wait below can end before the group
    // is gone. The pause after it gives the destructor time to run within the test.
    ran = true;
    keep.reset();
  });
  owner.reset();  // the task now holds the last reference
  EXPECT_TRUE(zevrin::testsupport::waitUntil([&] { return ran.load(); }, "the task"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
