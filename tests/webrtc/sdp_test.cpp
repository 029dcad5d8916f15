/*
 * Gives SDP offers to parseOffer and checks the fields or the error text that come back, then
 * passes parsed offers with AnswerParams to buildAnswer and looks for the expected lines. Many
 * cases start from the shared kOffer and remove or replace one piece of it, so a failure points at
 * that piece. One answer is parsed again as a description, which ties the two functions together.
 * Fingerprint formatting, the process certificate and ICE server URLs are checked on their own.
 */
#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "webrtc/browser_offer.h"
#include "webrtc/internal/certificate.h"
#include "webrtc/internal/ice_transport.h"
#include "webrtc/internal/sdp.h"
#include "webrtc/peer_connection.h"

using namespace zevrin;
using namespace zevrin::webrtc;

using zevrin::testing::kOffer;

namespace {

// Removes the first line that contains prefix, with its line ending: taking "b=" out of
// "a\r\nb=1\r\nc\r\n" erases five characters from position 3. Text without the prefix comes back
// unchanged. The match is not tied to the start of a line.
std::string without(std::string s, const std::string& prefix) {
  size_t p = s.find(prefix);
  if (p == std::string::npos) return s;
  size_t e = s.find("\r\n", p);
  return s.erase(p, e + 2 - p);
}

}  // namespace

TEST(Sdp, ParsesBrowserOffer) {
  auto r = parseOffer(kOffer);
  ASSERT_OK(r);
  EXPECT_EQ(r->iceUfrag, "AbCd");
  EXPECT_EQ(r->icePwd, "0123456789012345678901");
  EXPECT_EQ(r->fingerprintAlg, "sha-256");
  EXPECT_EQ(r->fingerprint.substr(0, 8), "AB:CD:01");
  EXPECT_EQ(r->setup, DtlsSetup::ActPass);
  EXPECT_EQ(r->mid, "0");
  EXPECT_EQ(r->sctpPort, 5000);
  EXPECT_EQ(r->maxMessageSize, 262144u);
  EXPECT_TRUE(r->bundle);
  ASSERT_EQ(r->candidates.size(), 2u);  // .local and TCP are left out
  EXPECT_EQ(r->candidates[0].substr(0, 14), "a=candidate:1 ");
  EXPECT_EQ(r->candidates[1].substr(0, 14), "a=candidate:4 ");
  // The two candidates left out are counted rather than treated as an error, so the offer as a
  // whole is still accepted.
  EXPECT_EQ(r->skippedCandidates, 2u);
}

// Takes away one required line at a time. The message is compared in full, so a change to its
// wording in the parser has to be made here as well.
TEST(Sdp, MissingPartsAreClearErrors) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"a=ice-ufrag:", "SDP ponude: nema ice-ufrag"},
      {"a=ice-pwd:", "SDP ponude: nema ice-pwd"},
      {"a=fingerprint:", "SDP ponude: nema a=fingerprint"},
      {"a=setup:", "SDP ponude: nema a=setup"},
      {"a=mid:", "SDP ponude: nema a=mid"},
      {"a=sctp-port:", "SDP ponude: nema a=sctp-port"},
  };
  for (const auto& c : cases) {
    auto r = parseOffer(without(kOffer, c.line));
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Without its m= line the data section is gone although its attributes remain in the text.
  auto r = parseOffer(without(kOffer, "m=application"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SDP ponude: nema m-retka");
  std::string audioOnly = kOffer;
  // The 48 characters replaced are exactly the length of the text searched for, so the rest of the
  // offer stays as it was.
  audioOnly.replace(audioOnly.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), 48,
                    "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  r = parseOffer(audioOnly);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("m=application"), std::string::npos);
  EXPECT_FALSE(parseOffer("").ok());
  EXPECT_FALSE(parseOffer("hello").ok());

  // Values that must not be taken as they come.
  struct Bad {
    // Each entry replaces from with to in the offer. The first puts a lone carriage return inside
    // a line, which must not start a new line and is shown escaped in the error. The other two are
    // sizes that are negative or too big for 64 bits; they must be refused, not wrapped round.
    const char* from;
    const char* to;
    const char* text;
  } bad[] = {
      {"a=mid:0\r\n", "a=mid:0\rm=audio 9 x\r\n",
       "SDP ponude: neispravan redak \"a=mid:0\\rm=audio 9 x\""},
      {"a=max-message-size:262144", "a=max-message-size:-1",
       "SDP ponude: neispravan a=max-message-size:-1"},
      {"a=max-message-size:262144", "a=max-message-size:99999999999999999999",
       "SDP ponude: neispravan a=max-message-size:99999999999999999999"},
  };
  for (const auto& b : bad) {
    std::string offer = kOffer;
    // Makes sure the text to replace is there; with npos as position, replace would throw instead
    // of failing with a clear message.
    ASSERT_NE(offer.find(b.from), std::string::npos) << b.from;
    offer.replace(offer.find(b.from), std::string(b.from).size(), b.to);
    auto e = parseOffer(offer);
    ASSERT_FALSE(e.ok()) << b.to;
    EXPECT_EQ(e.error().text(), b.text);
  }
}

// The ICE, fingerprint and setup lines stand before the first m= line and so apply to the whole
// session; the data section gives only its mid and port.
TEST(Sdp, SessionLevelAttributesAndRejectedMedia) {
  std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:uf12\r\na=ice-pwd:pppppppppppppppppppppp\r\n"
      "a=fingerprint:SHA-256 00:11\r\na=setup:passive\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=sctp-port:5001\r\n";
  auto r = parseOffer(offer);
  ASSERT_OK(r);
  EXPECT_EQ(r->iceUfrag, "uf12");
  EXPECT_EQ(r->fingerprint, "00:11");
  EXPECT_EQ(r->setup, DtlsSetup::Passive);
  // The two ends must take opposite DTLS roles: a passive peer waits, so the answer has to be
  // active.
  EXPECT_EQ(answerSetup(r->setup), DtlsSetup::Active);
  EXPECT_EQ(r->sctpPort, 5001);
  // The offer has no max-message-size line, so this is the default of 65,536.
  EXPECT_EQ(r->maxMessageSize, 65536u);
  EXPECT_FALSE(r->bundle);
  // Counts the m= sections from zero: audio is 0 and the data section is 1.
  EXPECT_EQ(r->dataIndex, 1u);
  ASSERT_EQ(r->rejected.size(), 1u);
  AnswerParams p;
  p.iceUfrag = "mine";
  p.icePwd = "secretsecretsecretsecr";
  p.fingerprint = "AA:BB";
  std::string a = buildAnswer(*r, p);
  // Port 0 is how SDP rejects a media section. The rejected section still has to appear, and in
  // the offer's order, because the sections of an answer are matched to the offer's by position.
  EXPECT_NE(a.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_LT(a.find("m=audio"), a.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
  // The offer had no BUNDLE group, so the answer must not bring one in.
  EXPECT_EQ(a.find("a=group:BUNDLE"), std::string::npos);
}

TEST(Sdp, AnswerHasEverything) {
  auto r = parseOffer(kOffer);
  ASSERT_OK(r);
  AnswerParams p;
  p.iceUfrag = "wxyz";
  p.icePwd = "abcdefghijklmnopqrstuv";
  p.fingerprint = "AA:BB:CC";
  // The role follows from the offer: actpass leaves the choice to the answerer, and active is
  // expected below.
  p.setup = answerSetup(r->setup);
  p.candidates = {"a=candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ host"};
  p.endOfCandidates = true;
  std::string a = buildAnswer(*r, p);
  for (const char* want :
       {"v=0\r\n", "a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "a=ice-ufrag:wxyz\r\n", "a=ice-pwd:abcdefghijklmnopqrstuv\r\n",
        "a=fingerprint:sha-256 AA:BB:CC\r\n", "a=setup:active\r\n", "a=mid:0\r\n",
        "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n",
        "a=candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ host\r\n", "a=end-of-candidates\r\n"})
    EXPECT_NE(a.find(want), std::string::npos) << want;
  // The answer parses as a description itself.
  auto back = parseOffer(a);
  ASSERT_OK(back);
  EXPECT_EQ(back->setup, DtlsSetup::Active);
}

TEST(Sdp, Fingerprints) {
  EXPECT_EQ(normalizeFingerprint("ab:0f"), "AB:0F");
  // Without colons, or with characters that are not hexadecimal, the result is an empty string and
  // not a partial value.
  EXPECT_EQ(normalizeFingerprint("ab0f"), "");
  EXPECT_EQ(normalizeFingerprint("zz:00"), "");
  auto c = processCertificate();
  ASSERT_OK(c);
  // A SHA-256 digest has 32 bytes: 64 hexadecimal digits and 31 colons between the pairs make 95
  // characters.
  EXPECT_EQ((*c)->fingerprint.size(), 32u * 3 - 1);
  EXPECT_EQ(*processCertificate(), *c);  // one per process
  EXPECT_EQ(certificateFingerprint((*c)->cert, "sha-256"), (*c)->fingerprint);
  // An algorithm that is not supported gives an empty string.
  EXPECT_EQ(certificateFingerprint((*c)->cert, "md5"), "");
}

// Covers the defaults that depend on the scheme: port 3478 for stun and turn, port 5349 and TCP
// for turns. An explicit port or transport parameter takes their place.
TEST(IceUrl, Parses) {
  auto u = parseIceUrl("stun:stun.example.org");
  ASSERT_OK(u);
  EXPECT_EQ(u->kind, IceUrl::Stun);
  EXPECT_EQ(u->port, 3478);
  u = parseIceUrl("turn:10.0.0.1:3479?transport=tcp");
  ASSERT_OK(u);
  EXPECT_EQ(u->kind, IceUrl::Turn);
  EXPECT_EQ(u->host, "10.0.0.1");
  EXPECT_EQ(u->port, 3479);
  EXPECT_TRUE(u->tcp);
  u = parseIceUrl("turn:h?transport=udp");
  ASSERT_OK(u);
  EXPECT_FALSE(u->tcp);
  EXPECT_EQ(u->port, 3478);
  u = parseIceUrl("turns:turn.example.org");
  ASSERT_OK(u);
  EXPECT_EQ(u->kind, IceUrl::Turns);
  EXPECT_EQ(u->port, 5349);
  EXPECT_TRUE(u->tcp);
  u = parseIceUrl("turn:[::1]:5000");
  ASSERT_OK(u);
  // The brackets only separate an IPv6 address from the port and are not part of the host.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 5000);
  EXPECT_FALSE(parseIceUrl("http://x").ok());
  // Port 0, an unknown scheme and a transport other than UDP or TCP are errors; none of them falls
  // back to a default.
  EXPECT_FALSE(parseIceUrl("turn:h:0").ok());
  EXPECT_FALSE(parseIceUrl("turn:h?transport=sctp").ok());
}
