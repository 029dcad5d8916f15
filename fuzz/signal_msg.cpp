// The signalling record from the server: any frame decodes or gives an
// error, and a decoded record encodes to a frame that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "proto/msg.h"

using namespace zevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = proto::decode(in);
  if (!m.ok()) return 0;
  std::string once = proto::encode(*m);
  auto again = proto::decode(once);
  fuzz::check(again.ok(), "an encoded record does not decode", once);
  fuzz::check(proto::encode(*again) == once, "a record changes on its way back", once,
              proto::encode(*again));
  for (const auto& s : m->ICEServers) (void)proto::encode(s);
  return 0;
}
