// The machine's registry (HKEY_LOCAL_MACHINE): keys by their path, names
// joined with "\" ("SOFTWARE\ZevrinAgent"), each holding named number and
// text values. A seam: the file-backed store stands in for it on Linux.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace zevrin::registry {

class Registry {
 public:
  virtual ~Registry() = default;
  // A value; none when the key or the value does not exist, an error when
  // the key cannot be read or the value is of the other kind.
  virtual Result<std::optional<int64_t>> number(const std::string& key,
                                                const std::string& name) = 0;
  virtual Result<std::optional<std::string>> text(const std::string& key,
                                                  const std::string& name) = 0;
  // Writes a value, creating the key when needed.
  virtual Error setNumber(const std::string& key, const std::string& name, int64_t v) = 0;
  virtual Error setText(const std::string& key, const std::string& name, const std::string& v) = 0;
  // Deletes a value; one that does not exist is no error.
  virtual Error deleteValue(const std::string& key, const std::string& name) = 0;
  virtual Result<bool> keyExists(const std::string& key) = 0;
  // Deletes a key with its values; one that does not exist is no error.
  virtual Error deleteKey(const std::string& key) = 0;
};

// $ZEVRIN_REGISTRY_DIR, or /var/lib/zevrin-agent/registry when it is unset
// or empty.
std::string registryDir();

// The store in dir: one JSON file per key (its path below dir, ".json"
// added), written whole through a temporary file.
std::shared_ptr<Registry> fileRegistry(const std::string& dir);

}  // namespace zevrin::registry
