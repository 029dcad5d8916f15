// Keys named by physical position, as web browsers name key codes ("KeyA",
// "ShiftLeft", "Numpad7"), and their keyboard scan codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zevrin {

// "nepoznata tipka": a key name outside the key table. Recognised by identity.
const Error& errUnknownKey();

struct scanKey {
  uint16_t scan = 0;  // set-1 keyboard scan code
  bool ext = false;   // sent with the extended-key prefix (0xE0)
};

// The whole table, in its fixed order: 106 names. "Pause" is not in it; it
// has no scan code of its own and is handled apart by each platform.
const std::vector<std::pair<std::string_view, scanKey>>& scanKeys();

// Exact, case-sensitive lookup; nullptr for names outside the table.
const scanKey* lookupScanKey(std::string_view name);

// Longest key name that the input state accepts, in bytes.
inline constexpr size_t kMaxKeyName = 32;

}  // namespace zevrin
