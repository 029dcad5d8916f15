/*
 * Fixes the JSON form of a message in both directions. Encoding is compared with whole strings, so
 * key order, omitted fields and escaping are all part of what is checked. Decoding is looser about
 * key case, unknown keys and null, but strict about value types and nesting depth. The builders
 * are checked through encode, so a failure there can come from either of the two.
 */
#include "proto/msg.h"
#include "proto/messages.h"
#include "support/expect_ok.h"

#include <gtest/gtest.h>

using namespace zevrin;

TEST(Msg, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  proto::Msg reg;
  reg.Type = "register";
  reg.Name = "pc";
  reg.OS = "linux/amd64";
  reg.Version = "0.6.6";
  EXPECT_EQ(proto::encode(reg),
            R"({"type":"register","name":"pc","os":"linux/amd64","version":"0.6.6"})");

  proto::Msg auth;
  auth.Type = "auth";
  auth.SID = "s1";
  auth.Error = "pogrešna lozinka";
  EXPECT_EQ(proto::encode(auth), R"({"type":"auth","sid":"s1","error":"pogrešna lozinka"})");

  // Keys follow a fixed order, not the order of assignment: Delay is set before SDP here, yet sdp
  // is written first.
  proto::Msg all;
  all.Type = "x";
  all.Quick = all.Managed = all.OK = true;
  all.ICEServers = {{{"stun:a"}, "", ""}, {{"turn:b?transport=tcp"}, "u", "p"}};
  // Data holds JSON text that goes into the message as it is, without quotes around it, so it must
  // be valid JSON itself. The < stays unescaped.
  all.Data = R"({"cpu":"x<y"})";
  all.Delay = 5;
  all.SDP = "v=0\r\n";
  EXPECT_EQ(proto::encode(all),
            R"({"type":"x","managed":true,"quick":true,"iceServers":[{"urls":["stun:a"]},)"
            R"({"urls":["turn:b?transport=tcp"],"username":"u","credential":"p"}],)"
            R"("sdp":"v=0\r\n","data":{"cpu":"x<y"},"delay":5,"ok":true})");
}

TEST(Msg, DecodesLooselyButRejectsWrongTypes) {
  // "TYPE" fills Type, so keys match without regard to case, and the unknown key is skipped.
  auto m = proto::decode(
      R"({"TYPE":"connect","sid":"7","authorized":true,"iceServers":[{"urls":["stun:x"],"username":"u"}],)"
      R"("data":{"a":[1]},"unknown":1,"delay":0})");
  ASSERT_OK(m);
  EXPECT_EQ(m->Type, "connect");
  EXPECT_EQ(m->SID, "7");
  EXPECT_TRUE(m->Authorized);
  ASSERT_EQ(m->ICEServers.size(), 1u);
  EXPECT_EQ(m->ICEServers[0].Username, "u");
  EXPECT_EQ(m->Data, R"({"a":[1]})");

  // null stands for a missing value, also inside lists.
  m = proto::decode(R"({"type":null,"sid":"8","iceServers":[null,{"urls":[null,"turn:y"]}]})");
  ASSERT_OK(m);
  EXPECT_EQ(m->Type, "");
  ASSERT_EQ(m->ICEServers.size(), 2u);
  // A null entry keeps its place in the list as an empty server, so the second one stays at index
  // 1.
  EXPECT_TRUE(m->ICEServers[0].URLs.empty());
  EXPECT_EQ(m->ICEServers[1].URLs, (std::vector<std::string>{"", "turn:y"}));

  // A deeply nested "data" value is refused, not re-encoded level by level
  // until the stack runs out.
  const size_t depth = 200000;
  // The brackets are balanced, so the depth alone is the reason for the refusal.
  auto deep = proto::decode(R"({"type":"x","data":)" + std::string(depth, '[') +
                            std::string(depth, ']') + "}");
  EXPECT_FALSE(deep.ok());

  // Nothing is converted: 3.0 is refused for a whole number, and a single string is refused where
  // urls needs a list.
  for (const char* bad :
       {R"([1,2])", R"("text")", R"({"type":1})", R"({"delay":"5"})", R"({"ok":"true"})",
        R"({"iceServers":{}})", R"({"delay":3.0})", R"({"iceServers":[{"urls":"stun:x"}]})", "{"})
    EXPECT_FALSE(proto::decode(bad).ok()) << bad;
}

// Bytes that are not UTF-8 inside a text become U+FFFD, each on its own, and
// the message is read; outside texts they are as wrong as any other stray
// byte of JSON.
TEST(Msg, InvalidUtf8InTextsBecomesTheReplacementCharacter) {
  // One replacement stands for one bad byte, not for one broken sequence: \xed\xa0\x80 gives three
  // and \xc0\xaf gives two. The lone \xc3 gives one and does not swallow the quote that follows
  // it.
  struct Case {
    std::string frame;
    const char* field;
    std::string want;
  } cases[] = {
      {"{\"type\":\"error\",\"error\":\"a\xff b\"}", "error", "a\uFFFD b"},
      {"{\"type\":\"connect\",\"technician\":\"Ana \xc3\"}", "technician", "Ana \uFFFD"},
      {"{\"type\":\"offer\",\"sdp\":\"\xed\xa0\x80\"}", "sdp", "\uFFFD\uFFFD\uFFFD"},
      {"{\"type\":\"connect\",\"iceServers\":[{\"urls\":[\"stun:\xc0\xaf\"]}]}", "urls",
       "stun:\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    auto m = proto::decode(c.frame);
    ASSERT_OK(m) << c.field;
    // Any field name not listed here falls through to the first URL, so a case for another field
    // needs its own branch. at() throws if a list is empty instead of reading past its end.
    std::string got = std::string(c.field) == "error"        ? m->Error
                      : std::string(c.field) == "technician" ? m->Technician
                      : std::string(c.field) == "sdp"        ? m->SDP
                                                             : m->ICEServers.at(0).URLs.at(0);
    EXPECT_EQ(got, c.want) << c.field;
  }
  EXPECT_FALSE(proto::decode("{\"type\":\"error\"\xff}").ok());
}

// The builders give the wire forms that peers rely on.
TEST(Msg, BuildersGiveTheWireForms) {
  // An empty error text selects the other form: auth("x2", "") writes ok as true and no error,
  // while a text writes error and no ok. For bye, an empty text just drops the key.
  struct Case {
    proto::Msg m;
    const char* json;
  } cases[] = {
      {proto::bye("x1", "nepoznata sesija"),
       R"({"type":"bye","sid":"x1","error":"nepoznata sesija"})"},
      {proto::bye("x1", ""), R"({"type":"bye","sid":"x1"})"},
      {proto::auth("x2", ""), R"({"type":"auth","sid":"x2","ok":true})"},
      {proto::auth("x2", "pogrešna lozinka"),
       R"({"type":"auth","sid":"x2","error":"pogrešna lozinka"})"},
      {proto::connect("x3", "abc"), R"({"type":"connect","sid":"x3","password":"abc"})"},
      {proto::offer("x4", "v=0\r\n"), R"({"type":"offer","sid":"x4","sdp":"v=0\r\n"})"},
      {proto::answer("x4", "v=0\r\n"), R"({"type":"answer","sid":"x4","sdp":"v=0\r\n"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(proto::encode(c.m), c.json);
}
