// The settings store as files: one JSON object per key, below a root folder
// ($ZEVRIN_REGISTRY_DIR, by default /var/lib/zevrin-agent/registry), at the
// path of the key's name. Texts are JSON strings, numbers JSON numbers.
// Files are written whole through a rename and are readable by every local
// user (the values are no secrets); a change of one key is serialised by a
// lock on the key's folder, so that two processes setting different values
// keep both.
#pragma once

#include <string>

#include "install/registry.h"

namespace zevrin::install {

inline constexpr const char* kDefaultRegistryDir = "/var/lib/zevrin-agent/registry";

// $ZEVRIN_REGISTRY_DIR when it is an absolute path, otherwise the default.
std::string registryDir();

class FileRegistry : public RegistryStore {
 public:
  explicit FileRegistry(std::string root);
  Result<RegValues> read(RegKey key) override;
  Error set(RegKey key, const RegValues& values, bool create) override;
  // Also removes the folders that the key leaves empty, up to the root.
  Error remove(RegKey key) override;

  // The file that holds key.
  std::string fileOf(RegKey key) const;

 private:
  std::string root_;
};

}  // namespace zevrin::install
