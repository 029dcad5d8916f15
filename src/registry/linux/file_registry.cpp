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

Error sysError(const std::string& path, int err) {
  return Error::make(sprintf("%s: %s", path.c_str(), sysErrorText(err).c_str()));
}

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

// Creates dir and its missing parents with mode 0755.
Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error e = makeDirs(dir.parent_path()); !e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError(dir.string(), errno);
  return {};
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

FileRegistry::FileRegistry(std::string root) : root_(std::move(root)) {}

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
  // The folder may go between its creation and the lock, when another
  // process deletes the last key in it: then once more.
  std::unique_ptr<FolderLock> lock;
  for (int attempt = 0; attempt < 3 && !lock; ++attempt) {
    if (create) {
      if (Error e = makeDirs(dir); !e.ok()) return e;
    } else {
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) return errNoKey();
    }
    lock = std::make_unique<FolderLock>(dir.string());
    if (!lock->error().ok()) return lock->error();
    if (lock->removed()) lock.reset();
  }
  if (!lock) return sysError(dir.string(), ENOENT);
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
  const fs::path dir = fs::path(*path).parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  {
    FolderLock lock(dir.string());
    if (!lock.error().ok()) return fs::is_directory(dir, ec) ? lock.error() : Error();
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
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return sysError(*path, errno);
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
  const fs::path root = fs::path(root_).lexically_normal();
  for (fs::path dir = fs::path(path).parent_path(); dir.string().size() >= root.string().size();
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) return;
    if (dir == root) break;
  }
  if (root == fs::path(kDefaultRegistryDir)) ::rmdir(root.parent_path().c_str());
}

}  // namespace zevrin::registry
