// JSON as this program writes and reads it.
//
// Writing: records keep their field order (JsonObject appends keys in call
// order), optional keys are left out when empty, objects built from maps are
// written with keys in byte order (JsonMap), and "<", ">" and "&" in texts
// are written as \u003c, \u003e and \u0026. Invalid UTF-8 becomes U+FFFD.
//
// Reading: parses with nlohmann::json; fields are looked up without regard to
// letter case, unknown keys are ignored, a value of the wrong type fails.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zevrin::json {

using Value = nlohmann::json;

// A JSON string literal of s, with the escapes described above.
std::string quoteString(std::string_view s);

// Builds one object, keys in call order.
class Object {
 public:
  Object& str(std::string_view key, std::string_view v);
  Object& optStr(std::string_view key, std::string_view v) {
    return v.empty() ? *this : str(key, v);
  }
  Object& boolean(std::string_view key, bool v);
  Object& optBool(std::string_view key, bool v) { return v ? boolean(key, v) : *this; }
  Object& num(std::string_view key, int64_t v);
  Object& optNum(std::string_view key, int64_t v) { return v ? num(key, v) : *this; }
  Object& real(std::string_view key, double v);
  // An already encoded JSON value, embedded unchanged.
  Object& raw(std::string_view key, std::string_view json);
  Object& optRaw(std::string_view key, std::string_view json) {
    return json.empty() ? *this : raw(key, json);
  }
  Object& strList(std::string_view key, const std::vector<std::string>& v);
  std::string done() const { return buf_ + "}"; }
  bool empty() const { return buf_.size() <= 1; }

 private:
  void key(std::string_view k);
  std::string buf_ = "{";
};

// A JSON array of already encoded values.
std::string array(const std::vector<std::string>& encoded);
std::string strArray(const std::vector<std::string>& v);

// Encodes a nlohmann value (maps come out in byte order of their keys) with
// the escapes above; indent > 0 pretty-prints with that many spaces.
std::string encode(const Value& v, int indent = 0);

// Parses text; an error for anything that is not JSON, or that nests arrays
// and objects deeper than kMaxDepth.
inline constexpr int kMaxDepth = 1000;
Result<Value> parse(std::string_view text);
// A message that is JSON but not an object.
const Error& errNotObject();  // "json: poruka nije objekt"

// Case-insensitive field lookup: an exact match wins, otherwise the first
// key that equals name without regard to letter case. nullptr when absent
// (or when obj is no object).
const Value* field(const Value& obj, std::string_view name);

// Typed readers of an object field. A missing field or a JSON null leaves
// out unchanged; a value of another type gives an error naming the field.
Error get(const Value& obj, std::string_view name, std::string& out);
Error get(const Value& obj, std::string_view name, bool& out);
Error get(const Value& obj, std::string_view name, int64_t& out);
Error get(const Value& obj, std::string_view name, std::optional<int64_t>& out);
Error get(const Value& obj, std::string_view name, std::vector<std::string>& out);
// The field's value re-encoded as raw JSON text (empty when absent or null).
Error getRaw(const Value& obj, std::string_view name, std::string& out);

// Runs readers in turn and returns the first error.
template <class... E>
Error first(E... errs) {
  Error out;
  ((out = out.ok() ? errs : out), ...);
  return out;
}

}  // namespace zevrin::json
