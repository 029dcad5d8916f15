/*
 * Builds the single-value reads and writes on the whole-key operations that a store implements.
 * Reads fetch values() and sort the outcome into absent, wrong kind or found; writes pass set() a
 * map of one entry. A missing key is told from other failures by matching errNoKey(), so a store
 * must report it with that very error.
 */
#include "registry/registry.h"

namespace zevrin::registry {

namespace {

// The key's whole map is read for one name, so two calls may see two different states of the
// store.
template <class T>
Result<std::optional<T>> one(Registry& reg, const std::string& key, const std::string& name,
                             const char* notKind) {
  auto v = reg.values(key);
  if (!v.ok()) {
    if (v.error().is(errNoKey())) return std::optional<T>();
    return v.error();
  }
  auto it = v->find(name);
  if (it == v->end()) return std::optional<T>();
  const T* got = std::get_if<T>(&it->second);
  if (!got) return Error::make(key + "\\" + name + ": " + notKind);
  return std::optional<T>(*got);
}

}  // namespace

const Error& errNoKey() {
  static const Error e = Error::make("ključ ne postoji");
  return e;
}

Result<std::optional<uint32_t>> Registry::number(const std::string& key, const std::string& name) {
  return one<uint32_t>(*this, key, name, "nije broj");
}

Result<std::optional<std::string>> Registry::text(const std::string& key, const std::string& name) {
  return one<std::string>(*this, key, name, "nije tekst");
}

Error Registry::setNumber(const std::string& key, const std::string& name, uint32_t v) {
  return set(key, {{name, v}}, true);
}

Error Registry::setText(const std::string& key, const std::string& name, const std::string& v) {
  return set(key, {{name, v}}, true);
}

Result<bool> Registry::keyExists(const std::string& key) {
  auto v = values(key);
  if (v.ok()) return true;
  // Other failures go to the caller: an unreadable key must not pass for a missing one.
  if (v.error().is(errNoKey())) return false;
  return v.error();
}

std::string textValue(const Values& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

}  // namespace zevrin::registry
