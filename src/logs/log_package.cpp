/*
 * Packs diagnostic texts into a ZIP archive in memory and returns its bytes. buildLogPackage
 * gathers all entries first, then gives libzip pointers to them, and libzip reads and compresses
 * the data only when the archive is closed. The finished archive is then read back out of the
 * source it was written to. Each libzip failure returns libzip's own text, after releasing the
 * archive and buffer that exist by then.
 */
#include "logs/log_package.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin::logs {
namespace {

struct Entry {
  std::string name;
  std::string data;
};

// Names in dir that match *.log*, in ascending order; regular files only
// (a FIFO or a folder with such a name would not read as a log).
std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Matches anywhere in the name, so agent.log.1 counts too.
    if (name.find(".log") == std::string::npos) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

Error zipError(const char* what, zip_error_t* e) {
  return Error::make(sprintf("%s: %s", what, zip_error_strerror(e)));
}

Error zipError(const char* what, zip_t* z) {
  return Error::make(sprintf("%s: %s", what, zip_strerror(z)));
}

}  // namespace

std::string infoText(const ProcessInfo& p) {
  return sprintf(
      "Zevrin agent %s (%s/%s)\nNačin: %s\nRačunalo: %s\nID: %s\nServer: %s\nPokrenut: %s (%s)\n"
      "Sesija u tijeku: %d\nVrijeme: %s\n",
      p.version.c_str(), p.os.c_str(), p.arch.c_str(),
      p.service ? "servis (pomoćni proces)" : "prijenosni", p.hostname.c_str(), p.id.c_str(),
      p.server.c_str(), rfc3339(p.processStart).c_str(),
      formatDurationRounded(p.now - p.processStart).c_str(), p.sessions, rfc3339(p.now).c_str());
}

Result<std::string> buildLogPackage(const PackageInput& in) {
  // The entries' bytes must stay where they are until the archive is closed.
  std::vector<Entry> entries;
  entries.push_back({"info.txt", infoText(in.info)});
  std::string_view ring = in.ring;
  // Keeps the end: of 1,500,000 bytes the first 451,424 go and 1,048,576 stay.
  if (ring.size() > kRingMax) ring = ring.substr(ring.size() - kRingMax);
  entries.push_back({"ovaj-proces.log", std::string(ring)});
  if (in.info.service) {
    for (const auto& name : logFiles(in.logsDir)) {
      auto tail = logging::readTail(in.logsDir + "/" + name, kFileTailMax);
      if (tail.ok()) entries.push_back({name, std::move(tail.value())});
    }
  }

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer == nullptr) {
    // The text is copied into e before zip_error_fini releases the error's storage.
    Error e = zipError("zip", &err);
    zip_error_fini(&err);
    return e;
  }
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    Error e = zipError("zip", &err);
    zip_error_fini(&err);
    // A failed open does not take over the source, so it must be freed here.
    zip_source_free(buffer);
    return e;
  }
  zip_error_fini(&err);
  // The buffer outlives the archive: its content is the result.
  zip_source_keep(buffer);
  // Both releases are needed: zip_discard drops the archive's reference to the buffer,
  // zip_source_free the one kept above. Callers build the error first, while z still exists.
  auto fail = [&](Error e) {
    zip_discard(z);
    zip_source_free(buffer);
    return e;
  };

  for (const auto& e : entries) {
    // The final 0 leaves ownership here: libzip neither copies the bytes nor frees them.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    if (src == nullptr) return fail(zipError(e.name.c_str(), z));
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over src only when it succeeds.
      zip_source_free(src);
      return fail(zipError(e.name.c_str(), z));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(z, i, std::time(nullptr), 0) != 0)
      return fail(zipError(e.name.c_str(), z));
  }
  if (zip_close(z) != 0) {
    Error e = zipError("zatvaranje arhive", z);
    // A failed zip_close leaves the archive open, so it must still be discarded.
    zip_discard(z);
    zip_source_free(buffer);
    return e;
  }

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size may be used only when libzip marks it valid.
  if (zip_source_stat(buffer, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(buffer) != 0) {
    Error e = zipError("čitanje arhive", zip_source_error(buffer));
    zip_source_free(buffer);
    return e;
  }
  out.resize(st.size);
  zip_int64_t got = zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  // A short read is an error too: the rest of out would be zero bytes.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    Error e = zipError("čitanje arhive", zip_source_error(buffer));
    zip_source_free(buffer);
    return e;
  }
  zip_source_free(buffer);
  return out;
}

}  // namespace zevrin::logs
