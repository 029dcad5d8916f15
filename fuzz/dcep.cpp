// DATA_CHANNEL_OPEN messages from the peer: any bytes parse or give an
// error, and the parameters that parsed build a message that parses to the
// same parameters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "webrtc/internal/sctp_dcep.h"

using namespace zevrin::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = dcep::parseOpen(in);
  if (!p.ok()) return 0;
  std::string again = dcep::buildOpen(*p);
  auto q = dcep::parseOpen(again);
  zevrin::fuzz::check(q.ok(), "a built open message does not parse");
  zevrin::fuzz::check(q->ordered == p->ordered && q->reliability == p->reliability &&
                          q->reliabilityParam == p->reliabilityParam &&
                          q->priority == p->priority && q->label == p->label &&
                          q->protocol == p->protocol,
                      "an open message changes on its way back", p->label, q->label);
  return 0;
}
