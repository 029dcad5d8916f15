#include "files/names.h"

#include <array>
#include <chrono>
#include <vector>

#include "core/strings.h"

namespace zevrin::files {

namespace {

bool reservedDeviceName(std::string_view stem) {
  static const std::array<std::string_view, 22> names = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (std::string_view n : names)
    if (upper == n) return true;
  return false;
}

// The first n bytes of s, or fewer so that no UTF-8 sequence is cut.
std::string_view headBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  // Back off over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string cleanName(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string s(name);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  // Until nothing changes: a dot removed may bare white space before it.
  auto tidy = [](std::string& t) {
    for (size_t was = t.size() + 1; t.size() != was;) {
      was = t.size();
      t = trimSpace(t);
      while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
    }
  };
  tidy(s);
  if (s.size() > kMaxNameBytes) {
    std::string ext(extension(s));
    if (!ext.empty() && ext.size() <= kMaxExtBytes)
      s = std::string(headBytes(s, kMaxNameBytes - ext.size())) + ext;
    else
      s = std::string(headBytes(s, kMaxNameBytes));
    // The cut may end the name in a dot or a blank, which Windows drops
    // when it creates the file: the name checked would not be the one made.
    tidy(s);
  }
  std::string_view stem(s);
  stem.remove_suffix(extension(s).size());
  if (s.empty() || reservedDeviceName(stem)) {
    s = "_" + s;
    // A device name with a long extension cut to length: the mark in
    // front must not take the name past it.
    if (s.size() > kMaxNameBytes) {
      s = std::string(headBytes(s, kMaxNameBytes));
      tidy(s);
    }
  }
  return s;
}

std::string freeName(const std::string& folder, const std::string& name,
                     const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return joinPath(folder, name);
  std::string ext(extension(name));
  std::string stem = name.substr(0, name.size() - ext.size());
  for (int i = 2; i <= kLastAlternative; ++i) {
    std::string candidate = sprintf("%s (%d)%s", stem.c_str(), i, ext.c_str());
    if (!taken(candidate)) return joinPath(folder, candidate);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return joinPath(folder,
                  sprintf("%s (%lld)%s", stem.c_str(), static_cast<long long>(ns), ext.c_str()));
}

std::string sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    if (!keep) c = '_';
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string parentPath(std::string_view path) {
  std::string p = cleanPath(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string baseName(std::string_view path) {
  std::string p = cleanPath(path);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace zevrin::files
