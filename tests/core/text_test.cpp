// The text helpers that meet outside input, fed with malformed input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/strings.h"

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

}  // namespace
}  // namespace zevrin
