// The registry as files: one JSON object per key, below a root folder
// ($ZEVRIN_REGISTRY_DIR, by default /var/lib/zevrin-agent/registry), at the
// path of the key's name with ".json" added ("SOFTWARE\ZevrinAgent" is
// SOFTWARE/ZevrinAgent.json). Texts are JSON strings, numbers JSON numbers;
// other JSON values in a file are none of ours: they read as missing and a
// change leaves them as they are. Files are written whole
// through a rename, indented by two spaces, and are readable by every local
// user (the values are no secrets). A change of a key is serialised by a
// lock on the key's folder, so that two processes setting different values
// keep both. Key names may not step out of the root: every part of a name
// must be a plain file name.
//
// On this store a key lives as long as its file: deleting a key or the
// last value of a key removes the file, with the folders that it leaves
// empty up to the root and the root itself, so that what the agent created
// leaves nothing behind once it has taken its values back.
#pragma once

#include <string>

#include "registry/registry.h"

namespace zevrin::registry {

inline constexpr const char* kDefaultRegistryDir = "/var/lib/zevrin-agent/registry";

// $ZEVRIN_REGISTRY_DIR when it is an absolute path, otherwise the default.
std::string registryDir();

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string root);
  Result<Values> values(const std::string& key) override;
  // A key whose file cannot be read is replaced by a create and refused
  // otherwise.
  Error set(const std::string& key, const Values& values, bool create) override;
  Error deleteValue(const std::string& key, const std::string& name) override;
  Error deleteKey(const std::string& key) override;
  Result<bool> keyExists(const std::string& key) override;

  // The file that holds key, or an error for a name that is no key's.
  Result<std::string> fileOf(const std::string& key) const;

 private:
  // Removes path's folders that are empty, up to the root.
  void removeEmptyFolders(const std::string& path) const;

  std::string root_;
};

}  // namespace zevrin::registry
