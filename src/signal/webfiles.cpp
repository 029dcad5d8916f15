/*
 * Splits request targets into a path and a decoded query, maps a URL path to a regular file below
 * a root folder, and picks a content type from the file name's ending. resolveStatic works in two
 * stages: it first checks the decoded text segment by segment, then compares the real path, with
 * links resolved, against the real root. Its failures come back as errors, while targetQuery skips
 * pairs that do not decode.
 */
#include "signal/webfiles.h"

#include <filesystem>

#include "core/strings.h"

namespace zevrin::signal {

namespace fs = std::filesystem;

namespace {

Error errBadPath() {
  static const Error e = Error::make("neispravna putanja");
  return e;
}

Error errNoFile() {
  static const Error e = Error::make("datoteka ne postoji");
  return e;
}

}  // namespace

std::string targetPath(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::map<std::string, std::string> targetQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A plus becomes a space before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives
    // "a b+c". The length does not change, so eq still fits.
    std::string plusFixed(part);
    for (char& c : plusFixed) {
      if (c == '+') c = ' ';
    }
    std::string_view pf(plusFixed);
    // Without "=" eq is npos: the whole part is the key and the value is empty.
    auto key = percentDecode(pf.substr(0, eq));
    auto val = percentDecode(eq == std::string_view::npos ? std::string_view() : pf.substr(eq + 1));
    if (key.ok() && val.ok()) out[*key] = *val;
  }
  return out;
}

Result<std::string> resolveStatic(const std::string& root, std::string_view path) {
  if (root.empty()) return Error::make("stranica konzole nije postavljena");
  // Decoding comes before the checks, so that "%2e%2e" is met as "..".
  auto decoded = percentDecode(path);
  if (!decoded.ok()) return decoded.error();
  std::string p = *decoded;
  if (p.empty() || p[0] != '/') return errBadPath();
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return errBadPath();
  // Check every segment: no parent references, whatever the file system
  // would make of them.
  std::string rel;
  // Empty and "." segments drop out: "/a//./b" gives "a/b", and "/" gives an empty rel, which
  // means the root folder itself.
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg = std::string_view(p).substr(start, end - start);
    if (seg == "..") return errBadPath();
    if (!seg.empty() && seg != ".") {
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    start = end + 1;
  }
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return Error::make(cat("mapa stranice ", root, ": ", ec.message()));
  fs::path file = base / rel;
  if (fs::is_directory(file, ec)) file /= "index.html";
  fs::path real = fs::canonical(file, ec);
  if (ec) return errNoFile();
  // The resolved file must still lie below the folder (a link may point out).
  auto baseText = base.native(), realText = real.native();
  // The character after the prefix must be a slash; otherwise a root of /srv/web would also match
  // /srv/web2/x.
  if (realText.size() <= baseText.size() || realText.compare(0, baseText.size(), baseText) != 0 ||
      realText[baseText.size()] != '/')
    return errNoFile();
  if (!fs::is_regular_file(real, ec)) return errNoFile();
  return realText;
}

std::string contentType(std::string_view file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (auto& [ext, type] : kTypes) {
    if (endsWith(toLower(file), ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace zevrin::signal
