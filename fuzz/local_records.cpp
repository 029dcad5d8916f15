// The records of the local status and service sockets: any line decodes as
// a request and as a response or gives an error, a decoded record encodes to
// one line that decodes to the same, and the line reader finds the same line
// however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "local/pipe_records.h"

using namespace zevrin;

namespace {

void checkReader(std::string_view in, size_t limit) {
  local::LineReader whole(limit);
  whole.feed(in);
  // The same bytes in pieces of a size taken from the input.
  size_t step = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 17;
  local::LineReader pieces(limit);
  for (size_t i = 0; i < in.size(); i += step) pieces.feed(in.substr(i, step));
  fuzz::check(whole.state() == pieces.state(), "the reader's verdict depends on the pieces");
  if (whole.state() == local::LineReader::State::Done) {
    fuzz::check(whole.line() == pieces.line(), "the reader's line depends on the pieces",
                whole.line(), pieces.line());
    fuzz::check(whole.line().size() < limit && whole.line().find('\n') == std::string::npos,
                "a line over the limit or with its line feed", whole.line());
    fuzz::check(in.substr(0, whole.line().size() + 1) == whole.line() + "\n",
                "the line is not the input's first", whole.line());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkReader(in, local::kMaxRequestLine);
  checkReader(in, 64);
  if (auto r = local::decodeRequest(in); r.ok()) {
    std::string line = local::requestLine(*r);
    auto again = local::decodeRequest(line);
    fuzz::check(again.ok() && local::encode(*again) == local::encode(*r),
                "a request changes on its way back", line);
  }
  if (auto r = local::decodeResponse(in); r.ok()) {
    std::string line = local::responseLine(*r);
    fuzz::check(line.back() == '\n' && line.find('\n') == line.size() - 1,
                "a response is not one line", line);
    auto again = local::decodeResponse(line);
    fuzz::check(again.ok(), "an encoded response does not decode", line);
    fuzz::check(local::encode(*again) == local::encode(*r), "a response changes on its way back",
                local::encode(*r), local::encode(*again));
  }
  return 0;
}
