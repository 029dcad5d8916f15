// The system's store of small settings: the entry in the list of installed
// programs and the key through which other processes learn the installed
// agent's ID. A seam: the Linux store keeps each key in a file of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "core/error.h"

namespace zevrin::install {

enum class RegKey {
  Agent,      // the installed agent: DeviceID, Server, Version
  Uninstall,  // the entry in the list of installed programs
};

// A text or a 32-bit number.
using RegValue = std::variant<std::string, uint32_t>;
using RegValues = std::map<std::string, RegValue>;

// The key does not exist.
const Error& errNoRegKey();  // "ključ ne postoji"

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // The key's values; errNoRegKey() when it does not exist.
  virtual Result<RegValues> read(RegKey key) = 0;
  // Sets values, keeping the key's others. A missing key is created with
  // create, otherwise errNoRegKey().
  virtual Error set(RegKey key, const RegValues& values, bool create) = 0;
  // Removes the key with its values; a missing key is no error.
  virtual Error remove(RegKey key) = 0;
};

// The system's store.
std::unique_ptr<RegistryStore> systemRegistry();

// The text value name of values; empty when it is missing or a number.
std::string textValue(const RegValues& values, const std::string& name);

}  // namespace zevrin::install
