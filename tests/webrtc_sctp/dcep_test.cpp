/*
 * Builds DATA_CHANNEL_OPEN messages with buildOpen, checks their size and leading bytes, and reads
 * them back with parseOpen. A message written out byte by byte checks the parser apart from the
 * builder, since a round trip alone would not notice a mistake made the same way in both. Damaged
 * copies of a good message must then be refused.
 */
#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "webrtc/internal/sctp_dcep.h"

namespace zevrin::webrtc::dcep {
namespace {

TEST(Dcep, OpenRoundTripsEveryChannelType) {
  struct Case {
    bool ordered;
    Reliability rel;
    uint32_t param;
    // The low bits name the reliability and 0x80 marks an unordered channel, so unordered with
    // limited retransmissions is 0x81.
    uint8_t typeByte;
  };
  for (const Case& c :
       {Case{true, Reliability::Reliable, 0, 0x00}, Case{false, Reliability::Reliable, 0, 0x80},
        Case{true, Reliability::Rexmit, 3, 0x01}, Case{false, Reliability::Rexmit, 0, 0x81},
        Case{true, Reliability::Timed, 1500, 0x02}, Case{false, Reliability::Timed, 70000, 0x82}}) {
    OpenParams p;
    p.ordered = c.ordered;
    p.reliability = c.rel;
    p.reliabilityParam = c.param;
    p.priority = 512;
    p.label = "screen";
    p.protocol = "zv1";
    std::string wire = buildOpen(p);
    // The fixed part is 12 bytes; "screen" and "zv1" follow with no terminator, 21 bytes in all.
    ASSERT_EQ(wire.size(), 12u + 6 + 3);
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), kOpen);
    EXPECT_EQ(static_cast<uint8_t>(wire[1]), c.typeByte);
    auto back = parseOpen(wire);
    ASSERT_OK(back);
    EXPECT_EQ(back->ordered, c.ordered);
    EXPECT_EQ(back->reliability, c.rel);
    EXPECT_EQ(back->reliabilityParam, c.param);
    EXPECT_EQ(back->priority, 512);
    EXPECT_EQ(back->label, "screen");
    EXPECT_EQ(back->protocol, "zv1");
  }
}

TEST(Dcep, ParsesTheBytesABrowserSends) {
  // Unordered, at most 2 retransmissions, priority 256, label "file", no protocol.
  const unsigned char raw[] = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02,
                               0x00, 0x04, 0x00, 0x00, 'f',  'i',  'l',  'e'};
  // The length is given explicitly because the message contains zero bytes. Bytes 8 and 9 give a
  // label length of 4, bytes 10 and 11 a protocol length of 0.
  auto p = parseOpen(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  ASSERT_OK(p);
  EXPECT_FALSE(p->ordered);
  EXPECT_EQ(p->reliability, Reliability::Rexmit);
  EXPECT_EQ(p->reliabilityParam, 2u);
  EXPECT_EQ(p->priority, 256);
  EXPECT_EQ(p->label, "file");
  EXPECT_EQ(p->protocol, "");
}

TEST(Dcep, RejectsMalformedOpen) {
  OpenParams p;
  p.label = "ctrl";
  std::string good = buildOpen(p);
  // Four ways to be wrong: one byte short of the fixed part, one byte short of the declared label,
  // an unknown channel type, and another message type.
  std::string badType = good;
  badType[1] = 0x05;
  std::string notOpen = good;
  notOpen[0] = kAck;
  for (const std::string& bad :
       {good.substr(0, 11), good.substr(0, good.size() - 1), badType, notOpen}) {
    EXPECT_FALSE(parseOpen(bad).ok());
  }
  EXPECT_EQ(buildAck(), std::string(1, '\x02'));
}

}  // namespace
}  // namespace zevrin::webrtc::dcep
