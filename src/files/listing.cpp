/*
 * Reads one folder into the entries sent to the console. listFolder gathers the names, sorts them
 * by bytes, looks them up until max entries are filled, and then reorders those by kind and
 * lower-cased name. One descriptor serves both the directory stream and the lookups by name, so
 * these stay in the opened folder even if its path is renamed meanwhile.
 */
#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin::files {

namespace {

int lowerCodePoint(int cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xc0 && cp <= 0xde && cp != 0xd7) return cp + 0x20;
  if (cp == 0x178) return 0xff;
  // Latin Extended-A: pairs of upper and lower case, upper first.
  if (cp >= 0x100 && cp <= 0x17f && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17f) {
    // The even member of a pair is upper case, except in 0x139-0x148 and from 0x179 on, where it
    // is the odd one: 0x10c becomes 0x10d, 0x17d becomes 0x17e.
    bool upperEven = (cp < 0x139) || (cp > 0x148 && cp < 0x179);
    if (upperEven) return cp % 2 ? cp : cp + 1;
    return cp % 2 ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3a9 && cp != 0x3a2) return cp + 0x20;
  if (cp >= 0x410 && cp <= 0x42f) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40f) return cp + 0x50;
  return cp;
}

int64_t millis(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string lowerForSort(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = utf8::decode(name, i);
    if (cp < 0)
      out += name[i];
    else
      utf8::append(out, lowerCodePoint(cp));
    i += len;
  }
  return out;
}

bool hiddenEntry(int folderFd, const std::string& name) {
  struct stat st {};
  // Asks about the link itself, so a link whose target is missing still counts as present.
  return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

Result<std::vector<fileEntry>> listFolder(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::make(sprintf("open %s: %s", path.c_str(), sysErrorText(errno).c_str()));
  // On success the stream owns fd and closedir closes it; only after a failure must fd be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    Error e = Error::make(sprintf("open %s: %s", path.c_str(), sysErrorText(errno).c_str()));
    ::close(fd);
    return e;
  }
  std::vector<std::string> names;
  Error readErr;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0)
        readErr =
            Error::make(sprintf("readdirent %s: %s", path.c_str(), sysErrorText(errno).c_str()));
      break;
    }
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (names.empty() && !readErr.ok()) {
    ::closedir(dir);
    return readErr;
  }
  // Sorting before the cut makes the choice independent of the directory's own order: with max 2,
  // the names c, a, b give a and b.
  std::sort(names.begin(), names.end());
  std::vector<fileEntry> out;
  for (const std::string& n : names) {
    if (out.size() >= max) break;
    if (hiddenEntry(fd, n)) continue;
    fileEntry e;
    e.N = n;
    struct stat st {};
    bool info = ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (info && S_ISLNK(st.st_mode)) {
      // The target's kind, size and time, when it can be reached.
      struct stat target {};
      if (::fstatat(fd, n.c_str(), &target, 0) == 0) st = target;
    }
    // An entry that vanished after hiddenEntry looked stays in the list, with size and time 0.
    if (info) {
      e.D = S_ISDIR(st.st_mode);
      e.M = millis(st.st_mtim);
      if (!e.D) e.S = st.st_size;
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::vector<std::pair<std::string, fileEntry>> keyed;
  keyed.reserve(out.size());
  for (fileEntry& e : out) keyed.emplace_back(lowerForSort(e.N), std::move(e));
  // Stable, so names with equal keys keep their byte order: "A" stays before "a".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.D != b.second.D) return a.second.D;
    return a.first < b.first;
  });
  out.clear();
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

}  // namespace zevrin::files
