// Offers from the console: any text parses or gives an error, and the
// answer built for what parsed is lines of "x=..." ended by CRLF, none of
// them carrying a line break or a NUL taken from the offer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "webrtc/internal/sdp.h"

using namespace zevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto offer = webrtc::parseOffer(in);
  if (!offer.ok()) return 0;
  webrtc::AnswerParams p;
  p.iceUfrag = "ufrg";
  p.icePwd = "0123456789abcdefghijkl";
  p.fingerprint = "AB:CD";
  p.sessionId = 42;
  p.candidates = {"a=candidate:1 1 udp 2113937151 10.0.0.1 5000 typ host"};
  p.endOfCandidates = true;
  std::string answer = webrtc::buildAnswer(*offer, p);
  fuzz::check(answer.size() >= 2 && answer.ends_with("\r\n"), "an answer not ended by CRLF",
              answer);
  size_t start = 0;
  while (start < answer.size()) {
    size_t end = answer.find("\r\n", start);
    fuzz::check(end != std::string::npos, "a line without CRLF", answer.substr(start));
    std::string_view line(answer.data() + start, end - start);
    fuzz::check(line.size() >= 2 && line[0] >= 'a' && line[0] <= 'z' && line[1] == '=',
                "an answer line that is not x=...", line);
    fuzz::check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
                "a line break or NUL inside an answer line", line);
    start = end + 2;
  }
  return 0;
}
