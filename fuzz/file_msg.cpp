// The file channel's messages from the console: any text decodes or gives
// an error; the names and paths in it come out as safe names and clean
// paths; any binary message splits into a transfer number and its contents
// or is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "files/file_msg.h"
#include "files/names.h"
#include "fuzz_check.h"

using namespace zevrin;

namespace {

bool validUtf8(std::string_view s) {
  return utf8::sanitize(s) == s;
}

void checkName(std::string_view raw) {
  std::string n = files::cleanName(raw);
  fuzz::check(!n.empty() && n != "." && n != "..", "an empty or dot name", raw, n);
  fuzz::check(n.size() <= files::kMaxNameBytes, "a name over the length", raw, n);
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    fuzz::check(u >= 32 && c != '/' && c != '\\', "a separator or control in a name", raw, n);
  }
  fuzz::check(n.back() != '.' && n.back() != ' ', "a name ending in a dot or blank", raw, n);
  fuzz::check(files::cleanName(n) == n, "a clean name changes when cleaned again", n,
              files::cleanName(n));
  if (validUtf8(raw)) fuzz::check(validUtf8(n), "a character cut in two", raw, n);
}

void checkPath(std::string_view raw) {
  std::string p = files::cleanPath(raw);
  fuzz::check(files::cleanPath(p) == p, "a clean path changes when cleaned again", p,
              files::cleanPath(p));
  if (!p.empty() && p[0] == '/')
    fuzz::check(p.find("/../") == std::string::npos && !p.ends_with("/.."), "a rooted path climbs",
                raw, p);
  (void)files::parentPath(raw);
  (void)files::baseName(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto piece = files::splitPiece(in)) {
    fuzz::check(in.size() >= files::kNumberBytes && piece->second.size() == in.size() - 4,
                "a piece of the wrong length");
    char number[files::kNumberBytes];
    files::putNumber(number, piece->first);
    fuzz::check(in.substr(0, 4) == std::string_view(number, 4), "the transfer number differs");
  } else {
    fuzz::check(in.size() < files::kNumberBytes, "a long enough piece refused");
  }
  auto m = files::decodeFileMsg(in);
  if (m.ok()) {
    checkName(m->Name);
    checkPath(m->Path);
    checkPath(m->Dir);
  }
  // The raw bytes as a name and a path too: the console sends anything.
  checkName(in);
  checkPath(in);
  return 0;
}
