#include "registry/linux/file_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"

namespace zevrin::registry {

namespace fs = std::filesystem;

namespace {

// The key's file as a JSON object; errNoKey() when there is no file.
Result<json::Value> readObject(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return errNoKey();
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto v = json::parse(*text);
  if (!v.ok()) return Error::wrap(path, v.error());
  if (!v->is_object()) return Error::wrap(path, json::errNotObject());
  return *v;
}

Error writeObject(const std::string& path, const json::Value& obj) {
  return writeFileAtomic(path, json::encode(obj, 2) + "\n", 0644);
}

// An exclusive lock on a folder, given up with the object.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      err_ = sysError(dir, errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = sysError(dir, errno);
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const Error& error() const { return err_; }
  // The folder was removed before the lock was had.
  bool removed() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
  }

 private:
  int fd_;
  Error err_;
};

// The lock of a key's folder, made first with create. A folder that goes
// before the lock is had (the last key in it was deleted) is made once more;
// without create, a missing folder is errNoKey().
Result<std::unique_ptr<FolderLock>> lockFolder(const std::string& dir, bool create) {
  Error last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (create) {
      last = makeDirs(dir, 0755);
      if (!last.ok()) continue;  // a parent went meanwhile
    } else {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errNoKey();
    }
    auto lock = std::make_unique<FolderLock>(dir);
    if (lock->error().ok() && !lock->removed()) return lock;
    last = lock->error().ok() ? sysError(dir, ENOENT) : lock->error();
  }
  return last;
}

}  // namespace

std::string registryDir() {
  const char* v = std::getenv("ZEVRIN_REGISTRY_DIR");
  if (v && *v == '/') return fs::path(v).lexically_normal().string();
  return kDefaultRegistryDir;
}

std::shared_ptr<Registry> systemRegistry() {
  return std::make_shared<FileRegistry>(registryDir());
}

FileRegistry::FileRegistry(std::string root) : root_(fs::path(root).lexically_normal().string()) {
  // "/srv/reg/" is "/srv/reg": the folders that go stop at the root.
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

Result<std::string> FileRegistry::fileOf(const std::string& key) const {
  std::string path = root_;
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

Result<Values> FileRegistry::values(const std::string& key) {
  auto path = fileOf(key);
  if (!path.ok()) return path.error();
  auto obj = readObject(*path);
  if (!obj.ok()) return obj.error();
  Values out;
  for (const auto& [name, val] : obj->items()) {
    if (val.is_string()) {
      out[name] = val.get<std::string>();
    } else if (val.is_number_unsigned() && val.get<uint64_t>() <= UINT32_MAX) {
      out[name] = static_cast<uint32_t>(val.get<uint64_t>());
    } else if (val.is_number_integer() && val.get<int64_t>() >= 0 &&
               val.get<int64_t>() <= int64_t{UINT32_MAX}) {
      out[name] = static_cast<uint32_t>(val.get<int64_t>());
    }
    // Values of other kinds are none of ours.
  }
  return out;
}

Error FileRegistry::set(const std::string& key, const Values& values, bool create) {
  auto path = fileOf(key);
  if (!path.ok()) return path.error();
  const fs::path dir = fs::path(*path).parent_path();
  auto lock = lockFolder(dir.string(), create);
  if (!lock.ok()) return lock.error();
  json::Value obj = json::Value::object();
  auto old = readObject(*path);
  if (old.ok()) {
    obj = std::move(*old);
  } else if (!create) {
    return old.error();
  }
  // A damaged file is replaced by a create rather than kept failing every
  // writer.
  for (const auto& [name, v] : values) {
    if (const auto* s = std::get_if<std::string>(&v))
      obj[name] = *s;
    else
      obj[name] = std::get<uint32_t>(v);
  }
  return writeObject(*path, obj);
}

Error FileRegistry::deleteValue(const std::string& key, const std::string& name) {
  auto path = fileOf(key);
  if (!path.ok()) return path.error();
  {
    auto lock = lockFolder(fs::path(*path).parent_path().string(), false);
    if (!lock.ok()) return lock.error().is(errNoKey()) ? Error() : lock.error();
    auto obj = readObject(*path);
    if (!obj.ok()) return obj.error().is(errNoKey()) ? Error() : obj.error();
    if (obj->erase(name) == 0) return {};
    if (!obj->empty()) return writeObject(*path, *obj);
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return sysError(*path, errno);
  }
  removeEmptyFolders(*path);
  return {};
}

Error FileRegistry::deleteKey(const std::string& key) {
  auto path = fileOf(key);
  if (!path.ok()) return path.error();
  {
    // Under the lock, so that a change in progress does not bring it back.
    auto lock = lockFolder(fs::path(*path).parent_path().string(), false);
    if (!lock.ok()) return lock.error().is(errNoKey()) ? Error() : lock.error();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return sysError(*path, errno);
  }
  removeEmptyFolders(*path);
  return {};
}

Result<bool> FileRegistry::keyExists(const std::string& key) {
  auto path = fileOf(key);
  if (!path.ok()) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return sysError(*path, errno);
}

void FileRegistry::removeEmptyFolders(const std::string& path) const {
  // The default root's folder is the program's own and goes as well.
  const fs::path root(root_);
  for (fs::path dir = fs::path(path).parent_path(); dir.string().size() >= root.string().size();
       dir = dir.parent_path()) {
    // Under the folder's lock: a writer that holds it is about to fill it,
    // and one that waits for it finds it gone and makes it anew.
    {
      FolderLock lock(dir.string());
      if (!lock.error().ok() || lock.removed() || ::rmdir(dir.c_str()) != 0) return;
    }
    if (dir == root) break;
  }
  if (root == fs::path(kDefaultRegistryDir)) ::rmdir(root.parent_path().c_str());
}

}  // namespace zevrin::registry
