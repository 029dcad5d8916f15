// What the fuzz targets use to report a property that does not hold: the
// message and the input's size on stderr, then abort, which both libFuzzer
// and the corpus replay count as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zevrin::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view a = "", std::string_view b = "") {
  std::fprintf(stderr, "fuzz: %s\n  first:  %.*s\n  second: %.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view a = "", std::string_view b = "") {
  if (!ok) fail(what, a, b);
}

}  // namespace zevrin::fuzz
