/*
 * Keeps each registry key as a JSON file below root_. read() parses the file into RegValues; set()
 * locks the key's folder, reads the old values, merges the new ones over them and writes the whole
 * file again. The lock has to span the read and the write, otherwise two writers could start from
 * the same old values and one change would be lost. remove() deletes the file and then climbs
 * towards the root, taking away folders left empty.
 */
#include "install/linux/file_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"

namespace zevrin::install {

namespace fs = std::filesystem;

namespace {

// The key names of the Windows registry, as folders and a file below the root.
const char* keyPath(RegKey key) {
  switch (key) {
    case RegKey::Agent:
      return "SOFTWARE/ZevrinAgent.json";
    case RegKey::Uninstall:
      return "SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/ZevrinAgent.json";
  }
  return "";
}

// Turns the file's text into values, with the path put in front of parse errors. Numbers count
// only as whole, non-negative and within 32 bits: 4294967295 is kept, 4294967296 and -1 are
// skipped. As set() writes back what was read here, a skipped value is gone from the file after
// the next set().
Result<RegValues> parseValues(const std::string& path, const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return Error::wrap(path, v.error());
  if (!v->is_object()) return Error::wrap(path, json::errNotObject());
  RegValues out;
  for (const auto& [name, val] : v->items()) {
    if (val.is_string()) {
      out[name] = val.get<std::string>();
    } else if (val.is_number_unsigned() && val.get<uint64_t>() <= UINT32_MAX) {
      out[name] = static_cast<uint32_t>(val.get<uint64_t>());
    }
    // Values of other kinds are none of ours and are not kept.
  }
  return out;
}

Result<RegValues> readFileValues(const std::string& path) {
  struct stat st {};
  // Only ENOENT means that the key does not exist, which set() treats as a reason to create it.
  // Other stat failures go on to readFile(), so that its error is reported instead.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return errNoRegKey();
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  return parseValues(path, *text);
}

// An exclusive lock on a folder, given up with the object.
class FolderLock {
 public:
  // A constructor can't return an error, so callers must check error() before they rely on the
  // lock. The folder must exist already. It is locked instead of the file because a rename puts a
  // new file in the old one's place, and a lock on the old file would not hold back a writer that
  // opens the new one.
  explicit FolderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      err_ = Error::make(sprintf("%s: %s", dir.c_str(), sysErrorText(errno).c_str()));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal may interrupt the wait for another holder; the wait is then taken up again.
      if (errno == EINTR) continue;
      err_ = Error::make(sprintf("%s: %s", dir.c_str(), sysErrorText(errno).c_str()));
      return;
    }
  }
  ~FolderLock() {
    // Closing the descriptor also gives up the lock, as no other descriptor shares it. This runs
    // after a failed flock() too.
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const Error& error() const { return err_; }

 private:
  int fd_;
  Error err_;
};

// Creates dir and its missing parents with mode 0755.
Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // Parents come first, since mkdir() creates one level only. The recursion ends at a folder
    // that exists or at a path without a further parent.
    if (Error e = makeDirs(dir.parent_path()); !e.ok()) return e;
  }
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::make(sprintf("%s: %s", dir.c_str(), sysErrorText(errno).c_str()));
  return {};
}

}  // namespace

std::string registryDir() {
  const char* v = std::getenv("ZEVRIN_REGISTRY_DIR");
  if (v && *v == '/') return fs::path(v).lexically_normal().string();
  return kDefaultRegistryDir;
}

std::unique_ptr<RegistryStore> systemRegistry() {
  return std::make_unique<FileRegistry>(registryDir());
}

FileRegistry::FileRegistry(std::string root) : root_(std::move(root)) {}

std::string FileRegistry::fileOf(RegKey key) const {
  return (fs::path(root_) / keyPath(key)).string();
}

Result<RegValues> FileRegistry::read(RegKey key) {
  return readFileValues(fileOf(key));
}

Error FileRegistry::set(RegKey key, const RegValues& values, bool create) {
  const std::string path = fileOf(key);
  const fs::path dir = fs::path(path).parent_path();
  if (create) {
    // The folder is needed before the lock can be taken on it, even when the key has no file yet.
    if (Error e = makeDirs(dir); !e.ok()) return e;
  } else {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return errNoRegKey();
  }
  FolderLock lock(dir.string());
  if (!lock.error().ok()) return lock.error();
  RegValues merged;
  auto old = readFileValues(path);
  if (old.ok()) {
    merged = std::move(*old);
  } else if (!old.error().is(errNoRegKey())) {
    // A damaged file is replaced rather than kept failing every writer.
    if (!create) return old.error();
  } else if (!create) {
    return errNoRegKey();
  }
  // New values win over old ones of the same name; names not given in values keep what they had.
  for (const auto& [name, v] : values) merged[name] = v;
  json::Value obj = json::Value::object();
  for (const auto& [name, v] : merged) {
    if (const auto* s = std::get_if<std::string>(&v))
      obj[name] = *s;
    else
      obj[name] = std::get<uint32_t>(v);
  }
  return writeFileAtomic(path, json::encode(obj, 2) + "\n", 0644);
}

Error FileRegistry::remove(RegKey key) {
  const std::string path = fileOf(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::make(sprintf("%s: %s", path.c_str(), sysErrorText(errno).c_str()));
  // Folders left empty go too, up to the root and the root itself; the
  // default root's folder is the program's own and goes as well.
  const fs::path root = fs::path(root_).lexically_normal();
  // Climbs one level at a time and never above the root. With Agent still present, removing
  // Uninstall takes away Uninstall, CurrentVersion, Windows and Microsoft, then stops at SOFTWARE,
  // which still holds ZevrinAgent.json.
  for (fs::path dir = fs::path(path).parent_path(); dir.string().size() >= root.string().size();
       dir = dir.parent_path()) {
    // rmdir() refuses a folder that has something in it. That is the normal end of the climb and
    // no error, as the key's file is gone by now.
    if (::rmdir(dir.c_str()) != 0) return {};
    if (dir == root) break;
  }
  // The parent of a root set through the environment is left alone. Here too, rmdir() removes the
  // folder only when it is empty.
  if (root == fs::path(kDefaultRegistryDir)) ::rmdir(root.parent_path().c_str());
  return {};
}

}  // namespace zevrin::install
