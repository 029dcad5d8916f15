/*
 * Keeps registry values in JSON files, one file per key with the value names as members. Each
 * access reads the file afresh, and a change rewrites it as a whole, so nothing is cached between
 * calls. pathOf guards the way from key to file and comes first in every operation, while read and
 * change build on it. The public methods or change take the mutex; pathOf and read do not.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "registry/registry.h"

namespace zevrin::registry {

// An empty variable counts like an unset one, so the default directory applies in both cases.
std::string registryDir() {
  const char* d = std::getenv("ZEVRIN_REGISTRY_DIR");
  return d && *d ? d : "/var/lib/zevrin-agent/registry";
}

namespace {

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(std::string dir) : dir_(std::move(dir)) {}

  Result<std::optional<int64_t>> number(const std::string& key, const std::string& name) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto v = read(key);
    if (!v.ok()) return v.error();
    auto it = v->find(name);
    // A missing value, or a missing key, is an empty optional and no error. A value of another
    // type is an error, so callers can tell the two apart.
    if (it == v->end()) return std::optional<int64_t>();
    if (!it->is_number_integer()) return Error::make(key + "\\" + name + ": nije broj");
    return std::optional<int64_t>(it->get<int64_t>());
  }

  Result<std::optional<std::string>> text(const std::string& key,
                                          const std::string& name) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto v = read(key);
    if (!v.ok()) return v.error();
    auto it = v->find(name);
    if (it == v->end()) return std::optional<std::string>();
    if (!it->is_string()) return Error::make(key + "\\" + name + ": nije tekst");
    return std::optional<std::string>(it->get<std::string>());
  }

  Error setNumber(const std::string& key, const std::string& name, int64_t n) override {
    // Assigning by name creates the value or replaces an old one, even one of the other type.
    return change(key, [&](json::Value& v) { v[name] = n; });
  }
  Error setText(const std::string& key, const std::string& name, const std::string& t) override {
    return change(key, [&](json::Value& v) { v[name] = t; });
  }

  Error deleteValue(const std::string& key, const std::string& name) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto path = pathOf(key);
    if (!path.ok()) return path.error();
    // Ends early so that deleting from a key that does not exist creates no file, as a write
    // would.
    if (::access(path->c_str(), F_OK) != 0) return {};
    auto v = read(key);
    if (!v.ok()) return v.error();
    // Nothing was removed, so the file is not rewritten. When the last value goes, an empty object
    // stays behind and keyExists() still answers true.
    if (v->erase(name) == 0) return {};
    return writeFileAtomic(*path, json::encode(*v, 2) + "\n");
  }

  Result<bool> keyExists(const std::string& key) override {
    auto path = pathOf(key);
    if (!path.ok()) return path.error();
    // Asks for the key's own file only. A key "A\B" lives in A/B.json and does not make "A" exist,
    // since that would be A.json.
    return ::access(path->c_str(), F_OK) == 0;
  }

  Error deleteKey(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto path = pathOf(key);
    if (!path.ok()) return path.error();
    // A key that is already gone counts as deleted. Keys below this one lie in a directory of the
    // same name and are left in place.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return Error::make(*path + ": " + sysErrorText(errno));
    return {};
  }

 private:
  // The key's file; its names may not step out of the store.
  Result<std::string> pathOf(const std::string& key) const {
    // Each backslash starts a new directory level: "Software\App" becomes dir_/Software/App.json.
    // An empty part is refused, which covers an empty key and leading, trailing or doubled
    // backslashes. A zero byte is refused because c_str() would end the path there.
    std::string path = dir_;
    size_t start = 0;
    for (;;) {
      size_t end = key.find('\\', start);
      std::string part = key.substr(start, end == std::string::npos ? end : end - start);
      if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
          part.find('\0') != std::string::npos)
        return Error::make("neispravan ključ registra: " + key);
      path += "/" + part;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return path + ".json";
  }

  // Caller holds mu_. A key that does not exist reads as empty.
  Result<json::Value> read(const std::string& key) {
    auto path = pathOf(key);
    if (!path.ok()) return path.error();
    if (::access(path->c_str(), F_OK) != 0) return json::Value::object();
    auto text = readFile(*path);
    if (!text.ok()) return text.error();
    auto v = json::parse(*text);
    // The parser's error is wrapped with the path, so the message names the damaged file; it is
    // not treated as empty, which would lose its values at the next change.
    if (!v.ok()) return Error::wrap(*path, v.error());
    if (!v->is_object()) return Error::wrap(*path, json::errNotObject());
    return *v;
  }

  template <class F>
  Error change(const std::string& key, F fn) {
    // Held from reading to writing, so that two threads setting different values of a key do not
    // overwrite each other. The mutex is not recursive, so fn must not call the registry's locking
    // methods.
    std::lock_guard<std::mutex> lk(mu_);
    auto path = pathOf(key);
    if (!path.ok()) return path.error();
    auto v = read(key);
    if (!v.ok()) return v.error();
    fn(*v);
    if (Error e = makeParentDirs(*path); !e.ok()) return e;
    return writeFileAtomic(*path, json::encode(*v, 2) + "\n");
  }

  const std::string dir_;
  std::mutex mu_;  // read-change-write of one process in turn
};

}  // namespace

// The lock lives in the object, so threads that change the same store should share this one
// pointer.
std::shared_ptr<Registry> fileRegistry(const std::string& dir) {
  return std::make_shared<FileRegistry>(dir);
}

}  // namespace zevrin::registry
