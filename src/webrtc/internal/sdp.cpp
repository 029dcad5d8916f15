/*
 * Reads an SDP offer into an OfferDescription and writes the matching answer. parseOffer splits
 * the text into sections, one for the session level and one for each m-line, then takes the first
 * usable data-channel section and reads its attributes; ICE credentials, fingerprint and setup may
 * come from the session level instead. The other m-lines are kept because buildAnswer has to
 * answer each of them in the offer's order. A missing required value ends the parse with an error,
 * while an unusable candidate is only counted.
 */
#include "webrtc/internal/sdp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/strings.h"

namespace zevrin::webrtc {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

struct Section {
  std::string type, port, proto, fmt;  // empty type: session level
  std::vector<std::string> attrs;      // "name:value" or "name" (without "a=")
};

// Value of the first attribute with that name, or nullptr.
const std::string* findAttr(const Section& s, const std::string& name, std::string& value) {
  for (const auto& a : s.attrs) {
    // The name must be followed by a colon or the end of the attribute, so that "mid" doesn't
    // match "midi:1".
    if (a.size() >= name.size() && a.compare(0, name.size(), name) == 0 &&
        (a.size() == name.size() || a[name.size()] == ':')) {
      value = a.size() == name.size() ? std::string() : trim(a.substr(name.size() + 1));
      return &value;
    }
  }
  // On a miss value keeps its old content, so a caller that ignores the result, as parseOffer does
  // for mid, has to start from an empty string.
  return nullptr;
}

// Passes over malformed entries instead of failing on them. alg and fp change only on success,
// which lets parseOffer try the media section and then the session.
bool parseFingerprint(const Section& s, std::string& alg, std::string& fp) {
  // Prefers sha-256 when several are given.
  std::string bestAlg, bestFp;
  for (const auto& a : s.attrs) {
    if (a.compare(0, 12, "fingerprint:") != 0) continue;
    auto words = splitWords(a.substr(12));
    if (words.size() != 2) continue;
    std::string f = normalizeFingerprint(words[1]);
    if (f.empty()) continue;
    std::string al = lower(words[0]);
    // The first usable entry is taken until a sha-256 one replaces it: sha-1 then sha-256 gives
    // sha-256, and sha-256 then sha-512 stays at sha-256.
    if (bestAlg.empty() || al == "sha-256") {
      bestAlg = al;
      bestFp = f;
    }
  }
  if (bestAlg.empty()) return false;
  alg = bestAlg;
  fp = bestFp;
  return true;
}

}  // namespace

std::string normalizeFingerprint(const std::string& text) {
  std::string out;
  // n hex pairs with n - 1 colons make 3n - 1 characters: "ab:cd" has 5, and 5 + 1 divides by 3. A
  // trailing colon makes 6 and fails here.
  if (text.size() < 2 || (text.size() + 1) % 3 != 0) return {};
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return {};
      out += ':';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

DtlsSetup answerSetup(DtlsSetup offered) {
  // Active is the DTLS client's role, so this side connects unless the offerer insists on doing so
  // itself.
  return offered == DtlsSetup::Active ? DtlsSetup::Passive : DtlsSetup::Active;
}

Result<OfferDescription> parseOffer(const std::string& sdp) {
  // Element 0 is the session level and each m-line appends one, so an a= line belongs to whichever
  // section is last when it is read.
  std::vector<Section> sections(1);
  bool sawVersion = false;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at LF and leaves the CR of a CRLF ending. Just one is removed; a second would
    // count as a control character below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A control character inside a line (a lone CR among them) would travel
    // on into the answer.
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t';
    });
    if (line.size() < 2 || line[1] != '=' || control)
      return Error::make("SDP ponude: neispravan redak " + quote(line));
    char kind = line[0];
    std::string value = line.substr(2);
    // Lines of other kinds, such as s= and c=, only have to pass the form check above and are then
    // ignored.
    if (kind == 'v') {
      sawVersion = true;
    } else if (kind == 'm') {
      auto words = splitWords(value);
      if (words.size() < 3) return Error::make("SDP ponude: neispravan m-redak \"" + line + "\"");
      Section s;
      s.type = words[0];
      s.port = words[1];
      s.proto = words[2];
      for (size_t i = 3; i < words.size(); ++i) s.fmt += (i > 3 ? " " : "") + words[i];
      sections.push_back(std::move(s));
    } else if (kind == 'a') {
      sections.back().attrs.push_back(value);
    }
  }
  if (!sawVersion) return Error::make("SDP ponude: nema v= retka");
  if (sections.size() < 2) return Error::make("SDP ponude: nema m-retka");

  OfferDescription d;
  const Section& session = sections[0];
  int dataSection = -1;
  for (size_t i = 1; i < sections.size(); ++i) {
    const Section& s = sections[i];
    // A section offered with port 0 is not taken even when its protocol fits; it joins the
    // rejected ones.
    bool isData = s.type == "application" && s.port != "0" &&
                  (s.proto == "UDP/DTLS/SCTP" || s.proto == "TCP/DTLS/SCTP") &&
                  s.fmt == "webrtc-datachannel";
    std::string mid;
    findAttr(s, "mid", mid);
    // Only the first match is taken. The stored positions count m-lines from 0, without the
    // session element, hence i - 1: for audio followed by application, dataIndex is 1 and
    // rejectedIndex holds 0.
    if (isData && dataSection < 0) {
      dataSection = static_cast<int>(i);
      d.dataIndex = i - 1;
      d.mid = mid;
    } else {
      d.rejected.push_back({s.type, s.proto, s.fmt, mid});
      d.rejectedIndex.push_back(i - 1);
    }
  }
  if (dataSection < 0)
    return Error::make("SDP ponude: nema m=application retka UDP/DTLS/SCTP webrtc-datachannel");
  const Section& m = sections[dataSection];

  std::string v;
  // The section's own value wins over the session's. One that is present but empty doesn't fall
  // back, and is reported as missing.
  if (findAttr(m, "ice-ufrag", v) || findAttr(session, "ice-ufrag", v)) d.iceUfrag = v;
  if (d.iceUfrag.empty()) return Error::make("SDP ponude: nema ice-ufrag");
  if (findAttr(m, "ice-pwd", v) || findAttr(session, "ice-pwd", v)) d.icePwd = v;
  if (d.icePwd.empty()) return Error::make("SDP ponude: nema ice-pwd");
  if (!parseFingerprint(m, d.fingerprintAlg, d.fingerprint) &&
      !parseFingerprint(session, d.fingerprintAlg, d.fingerprint))
    return Error::make("SDP ponude: nema a=fingerprint");
  if (findAttr(m, "setup", v) || findAttr(session, "setup", v)) {
    v = lower(v);
    if (v == "actpass")
      d.setup = DtlsSetup::ActPass;
    else if (v == "active")
      d.setup = DtlsSetup::Active;
    else if (v == "passive")
      d.setup = DtlsSetup::Passive;
    else
      return Error::make("SDP ponude: nepoznat a=setup:" + v);
  } else {
    return Error::make("SDP ponude: nema a=setup");
  }
  // The answer refers to the section by its mid, in a=mid and in the BUNDLE group.
  if (d.mid.empty()) return Error::make("SDP ponude: nema a=mid");
  if (findAttr(m, "sctp-port", v)) {
    char* end = nullptr;
    unsigned long p = std::strtoul(v.c_str(), &end, 10);
    // The check on end refuses trailing characters, as in "5000x", and the range check keeps the
    // cast to uint16_t from cutting the value.
    if (v.empty() || *end != 0 || p == 0 || p > 65535)
      return Error::make("SDP ponude: neispravan a=sctp-port:" + v);
    d.sctpPort = static_cast<uint16_t>(p);
  } else {
    return Error::make("SDP ponude: nema a=sctp-port");
  }
  if (findAttr(m, "max-message-size", v)) {
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an old ERANGE would make a valid size look like
    // an overflow.
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // strtoull would take "-1" and wrap it, and saturate on overflow.
    if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end != 0 ||
        errno == ERANGE)
      return Error::make("SDP ponude: neispravan a=max-message-size:" + v);
    d.maxMessageSize = static_cast<size_t>(n);
  }
  if (findAttr(session, "group", v)) {
    auto words = splitWords(v);
    // The mids follow the word BUNDLE: "BUNDLE 0 1" sets the flag for mid "1" but not for "2".
    if (!words.empty() && words[0] == "BUNDLE")
      d.bundle = std::find(words.begin() + 1, words.end(), d.mid) != words.end();
  }
  for (const auto& a : m.attrs) {
    if (a.compare(0, 10, "candidate:") != 0) continue;
    // candidate:foundation component transport priority address port typ type ...
    auto words = splitWords(a.substr(10));
    // Word 7, the candidate type after "typ", must exist; words 1, 2 and 4 (component, transport
    // and address) are tested below.
    if (words.size() < 8 || words[6] != "typ") {
      ++d.skippedCandidates;
      continue;
    }
    std::string address = lower(words[4]);
    // The length test comes first because size() - 6 would wrap for a shorter address.
    bool mdns = address.size() > 6 && address.compare(address.size() - 6, 6, ".local") == 0;
    if (words[1] != "1" || lower(words[2]) != "udp" || mdns) {
      ++d.skippedCandidates;
      continue;
    }
    // Kept in the offer's own spelling, with the "a=" put back that attrs leaves out; the
    // lower-cased copies serve only the tests.
    d.candidates.push_back("a=" + a);
  }
  return d;
}

std::string buildAnswer(const OfferDescription& offer, const AnswerParams& p) {
  std::ostringstream o;
  // An answer has to settle the role, so ActPass is not written: whatever isn't Passive becomes
  // "active".
  const char* setup = p.setup == DtlsSetup::Passive ? "passive" : "active";
  o << "v=0\r\n"
    << "o=- " << p.sessionId << " 2 IN IP4 127.0.0.1\r\n"
    << "s=-\r\n"
    << "t=0 0\r\n";
  if (offer.bundle) o << "a=group:BUNDLE " << offer.mid << "\r\n";
  o << "a=msid-semantic: WMS\r\n";
  // One m-line for each of the offer's: with dataIndex 1 and two rejected sections, the loop
  // writes rejected[0], the data section, rejected[1]. dataIndex must be below total, as
  // parseOffer leaves it, or r would run past the end of rejected.
  size_t total = offer.rejected.size() + 1;
  size_t r = 0;
  for (size_t i = 0; i < total; ++i) {
    if (i == offer.dataIndex) {
      // Port 9 and the zero address are placeholders, since with ICE the usable addresses are in
      // the candidate lines.
      o << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        << "c=IN IP4 0.0.0.0\r\n";
      for (const auto& c : p.candidates) o << c << "\r\n";
      if (p.endOfCandidates) o << "a=end-of-candidates\r\n";
      o << "a=ice-ufrag:" << p.iceUfrag << "\r\n"
        << "a=ice-pwd:" << p.icePwd << "\r\n"
        << "a=fingerprint:sha-256 " << p.fingerprint << "\r\n"
        << "a=setup:" << setup << "\r\n"
        << "a=mid:" << offer.mid << "\r\n"
        << "a=sctp-port:" << p.sctpPort << "\r\n"
        << "a=max-message-size:" << p.maxMessageSize << "\r\n";
    } else {
      const RejectedMedia& m = offer.rejected[r++];
      // Port 0 refuses the section. Type, protocol and formats are repeated from the offer, and
      // the space before fmt is dropped when there were no formats.
      o << "m=" << m.type << " 0 " << m.proto << (m.fmt.empty() ? "" : " ") << m.fmt << "\r\n"
        << "c=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) o << "a=mid:" << m.mid << "\r\n";
      if (m.type == "audio" || m.type == "video") o << "a=inactive\r\n";
    }
  }
  return o.str();
}

}  // namespace zevrin::webrtc
