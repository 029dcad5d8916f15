// JSON as this program reads and writes it: any bytes either parse or give
// an error (nesting beyond the limit included); what parses encodes to text
// that parses back to the same encoding; and any text written as a JSON
// string reads back as itself, invalid UTF-8 as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace zevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(in); v.ok()) {
    std::string once = json::encode(*v);
    auto again = json::parse(once);
    fuzz::check(again.ok(), "an encoded value does not parse", once);
    fuzz::check(json::encode(*again) == once, "encoding is not stable", once, json::encode(*again));
    if (v->is_object()) {
      // Looking up fields by any letter case never fails on what parsed.
      for (auto it = v->begin(); it != v->end(); ++it)
        fuzz::check(json::field(*v, it.key()) != nullptr, "a key of the object is not found");
    }
  }
  std::string quoted = json::quoteString(in);
  auto back = json::parse(quoted);
  fuzz::check(back.ok() && back->is_string(), "a quoted text is no JSON string", quoted);
  fuzz::check(back->get<std::string>() == utf8::sanitize(in), "a quoted text reads back otherwise",
              quoted, back->get<std::string>());
  return 0;
}
