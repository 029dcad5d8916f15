// The technician's messages on "ctrl": any text decodes or gives an error,
// and a key name is found exactly when the key table holds it, with the
// table's scan code.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "input/keys.h"
#include "session/session.h"

using namespace zevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = decodeCtrl(in);
  if (!m.ok()) return 0;
  const scanKey* found = lookupScanKey(m->C);
  const scanKey* listed = nullptr;
  for (const auto& [name, key] : scanKeys())
    if (name == m->C) listed = &key;
  fuzz::check((found != nullptr) == (listed != nullptr), "the key lookup and the table disagree",
              m->C);
  if (found)
    fuzz::check(found->scan == listed->scan && found->ext == listed->ext,
                "a key found with another scan code", m->C);
  return 0;
}
