/*
 * Defines the shared missing-key error, which stores return and callers recognise with is(), and a
 * text lookup that never fails.
 */
#include "install/registry.h"

namespace zevrin::install {

const Error& errNoRegKey() {
  static const Error e = Error::make("ključ ne postoji");
  return e;
}

std::string textValue(const RegValues& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

}  // namespace zevrin::install
