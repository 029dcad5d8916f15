// The text helpers that meet outside input: percent-decoding, and the one
// UTF-8 walk behind the JSON and log escapes, fed with malformed input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin {
namespace {

using namespace std::string_view_literals;

TEST(PercentDecode, DecodesEachEscapeOnceAndRefusesBrokenOnes) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  };
  const Case cases[] = {
      {"", true, ""},          {"abc/d.e", true, "abc/d.e"},
      {"a%20b", true, "a b"},  {"%41%62%2f%2F", true, "Ab//"},
      {"a+b", true, "a+b"},    {"%2541", true, "%41"},
      {"%00x", true, "\0x"sv}, {"%c4%8d%C4%8D", true, "čč"},
      {"%ff", true, "\xff"},   {"%", false, ""},
      {"%4", false, ""},       {"ab%", false, ""},
      {"ab%4", false, ""},     {"%zz", false, ""},
      {"%4g", false, ""},      {"%g4", false, ""},
      {"%%41", false, ""},     {"% 41", false, ""},
      {"%-1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = percentDecode(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

// Every non-ASCII code point as {U+XXXX}, every invalid byte as <xx>: shows
// exactly how the walk cuts a text.
const utf8::Escapes kMarked = {
    [](std::string& out, int cp) {
      if (cp < 0x80) return false;
      out += sprintf("{U+%04X}", cp);
      return true;
    },
    [](std::string& out, unsigned char b) { out += sprintf("<%02x>", b); },
};

std::string marked(std::string_view s) {
  std::string out;
  utf8::escape(out, s, kMarked);
  return out;
}

TEST(Utf8, EscapesJudgeMalformedInputByteByByte) {
  struct Case {
    std::string_view in, marked, json, quoted;
  };
  const Case cases[] = {
      {"", "", R"("")", R"("")"},
      {"abc", "abc", R"("abc")", R"("abc")"},
      {"č€😀", "{U+010D}{U+20AC}{U+1F600}", "\"č€😀\"", "\"č€😀\""},
      // Stray continuation bytes and bytes that never occur in UTF-8.
      {"\x80", "<80>", R"("\ufffd")", R"("\x80")"},
      {"\xff\xfe", "<ff><fe>", R"("\ufffd\ufffd")", R"("\xff\xfe")"},
      // Cut-off sequences, at the end and before other characters.
      {"\xc4", "<c4>", R"("\ufffd")", R"("\xc4")"},
      {"\xc4x", "<c4>x", R"("\ufffdx")", R"("\xc4x")"},
      {"\xe2\x82", "<e2><82>", R"("\ufffd\ufffd")", R"("\xe2\x82")"},
      {"\xf0\x9f\x98!", "<f0><9f><98>!", R"("\ufffd\ufffd\ufffd!")", R"("\xf0\x9f\x98!")"},
      {"\xe2\x82\xc4\x8d", "<e2><82>{U+010D}", "\"\\ufffd\\ufffdč\"", "\"\\xe2\\x82č\""},
      // Overlong forms, surrogates, past U+10FFFF, five-byte forms.
      {"\xc0\xaf", "<c0><af>", R"("\ufffd\ufffd")", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", "<e0><80><af>", R"("\ufffd\ufffd\ufffd")", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", "<ed><a0><80>", R"("\ufffd\ufffd\ufffd")", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", "<f4><90><80><80>", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\xf4\x90\x80\x80")"},
      {"\xf8\x88\x80\x80\x80", "<f8><88><80><80><80>", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")",
       R"("\xf8\x88\x80\x80\x80")"},
      // Latin-1 between UTF-8.
      {"a\xc3\xa9\xe9z", "a{U+00E9}<e9>z", "\"aé\\ufffdz\"", "\"aé\\xe9z\""},
      // What each format escapes among valid characters.
      {"\"\\\n\t<&\x01\x7f", "\"\\\n\t<&\x01\x7f",
       R"("\"\\\n\t\u003c\u0026\u0001)"
       "\x7f\"",
       R"("\"\\\n\t<&\x01\x7f")"},
      {"a\u200bb\u00a0\U0010FFFF", "a{U+200B}b{U+00A0}{U+10FFFF}", "\"a\u200bb\u00a0\U0010FFFF\"",
       R"("a\u200bb\u00a0\U0010ffff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(marked(c.in), c.marked);
    EXPECT_EQ(json::quoteString(c.in), c.json);
    EXPECT_EQ(quote(c.in), c.quoted);
    // Sanitizing leaves no invalid byte and one character for each.
    std::string clean = utf8::sanitize(c.in);
    EXPECT_EQ(json::quoteString(clean).find("\\ufffd"), std::string::npos) << clean;
    EXPECT_EQ(codePoints(clean), codePoints(c.in));
  }
}

}  // namespace
}  // namespace zevrin
