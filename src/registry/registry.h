// The machine's registry (HKEY_LOCAL_MACHINE): keys by their path, names
// joined with "\" ("SOFTWARE\ZevrinAgent"), each holding named text and
// 32-bit number values. A seam: on Linux a file-backed store stands in for
// it (linux/file_registry.h), under $ZEVRIN_REGISTRY_DIR.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"

namespace zevrin::registry {

// A text (REG_SZ) or a 32-bit number (REG_DWORD).
using Value = std::variant<std::string, uint32_t>;
using Values = std::map<std::string, Value>;

// The agent's own key: the installed agent's ID, server and version, and
// whether the agent set the Ctrl+Alt+Del policy.
inline constexpr const char* kProductKey = "SOFTWARE\\ZevrinAgent";
// The agent's entry in the list of installed programs.
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZevrinAgent";

// The key does not exist.
const Error& errNoKey();  // "ključ ne postoji"

class Registry {
 public:
  virtual ~Registry() = default;

  // The key's values; errNoKey() when it does not exist.
  virtual Result<Values> values(const std::string& key) = 0;
  // Sets values, keeping the key's others. A missing key is created with
  // create, otherwise errNoKey().
  virtual Error set(const std::string& key, const Values& values, bool create) = 0;
  // Deletes a value; a key or value that does not exist is no error.
  virtual Error deleteValue(const std::string& key, const std::string& name) = 0;
  // Deletes a key with its values; one that does not exist is no error.
  virtual Error deleteKey(const std::string& key) = 0;

  // One value; none when the key or the value does not exist, an error when
  // the key cannot be read or the value is of the other kind.
  Result<std::optional<uint32_t>> number(const std::string& key, const std::string& name);
  Result<std::optional<std::string>> text(const std::string& key, const std::string& name);
  // Writes one value, creating the key when needed.
  Error setNumber(const std::string& key, const std::string& name, uint32_t v);
  Error setText(const std::string& key, const std::string& name, const std::string& v);
  // The key exists, even when its values cannot be read.
  virtual Result<bool> keyExists(const std::string& key);
};

// The text value name of values; empty when it is missing or a number.
std::string textValue(const Values& values, const std::string& name);

// The system's store.
std::shared_ptr<Registry> systemRegistry();

}  // namespace zevrin::registry
