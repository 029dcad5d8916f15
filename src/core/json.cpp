/*
 * Writes JSON by appending text and reads it through nlohmann::json. Keys and strings written by
 * Object, strArray() and encode() pass through quoteString(), so one set of escapes holds for
 * them, while text given to raw() or array() is embedded as it is. parse() bounds the nesting,
 * which also bounds the recursion when a parsed value is encoded again. The typed readers find
 * their field with field() and assign out only once the value has passed its checks, so a caller
 * can preset defaults.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>

#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin::json {

namespace {

// The escape of one valid code point in a JSON string (see json.h).
bool jsonEscape(std::string& out, int cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      if (cp >= 0x20) return false;
      out += sprintf("\\u%04x", cp);
  }
  return true;
}

}  // namespace

std::string quoteString(std::string_view s) {
  static constexpr utf8::Escapes jsonEscapes = {
      jsonEscape,
      [](std::string& out, unsigned char) { out += "\\ufffd"; },
  };
  std::string out;
  // Two more for the quotes; escapes can still make the text outgrow this.
  out.reserve(s.size() + 2);
  out += '"';
  utf8::escape(out, s, jsonEscapes);
  out += '"';
  return out;
}

// The caller must append exactly one value after this. Repeated keys are not detected: adding one
// twice writes it twice.
void Object::key(std::string_view k) {
  // buf_ starts as "{", so a size above 1 means a field came before and a comma is due.
  if (buf_.size() > 1) buf_ += ',';
  buf_ += quoteString(k);
  buf_ += ':';
}

Object& Object::str(std::string_view k, std::string_view v) {
  key(k);
  buf_ += quoteString(v);
  return *this;
}

Object& Object::boolean(std::string_view k, bool v) {
  key(k);
  buf_ += v ? "true" : "false";
  return *this;
}

Object& Object::num(std::string_view k, int64_t v) {
  key(k);
  buf_ += std::to_string(v);
  return *this;
}

Object& Object::real(std::string_view k, double v) {
  key(k);
  // encode() turns NaN and infinity, which JSON cannot express, into null.
  buf_ += encode(Value(v));
  return *this;
}

Object& Object::raw(std::string_view k, std::string_view v) {
  key(k);
  // v has to be one complete JSON value; an empty one would leave the key without a value, which
  // optRaw() avoids by skipping the field.
  buf_.append(v);
  return *this;
}

Object& Object::strList(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  buf_ += strArray(v);
  return *this;
}

std::string array(const std::vector<std::string>& encoded) {
  std::string out = "[";
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i) out += ',';
    out += encoded[i];
  }
  return out + "]";
}

std::string strArray(const std::vector<std::string>& v) {
  std::vector<std::string> enc;
  enc.reserve(v.size());
  for (auto& s : v) enc.push_back(quoteString(s));
  return array(enc);
}

// Recurses once per level. depth is the level of v itself: its elements are indented by depth + 1
// and its closing bracket by depth. With indent 2, the 1 in {"a":[1]} stands after four spaces and
// the "]" after two.
static void encodeInto(const Value& v, int indent, int depth, std::string& out) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool firstKey = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!firstKey) out += ',';
        firstKey = false;
        newline(depth + 1);
        out += quoteString(it.key());
        out += indent > 0 ? ": " : ":";
        encodeInto(it.value(), indent, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        encodeInto(v[i], indent, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::string:
      // The library's dump() would throw on invalid UTF-8 and leave '<' unescaped, so strings take
      // this way instead.
      out += quoteString(v.get_ref<const std::string&>());
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      out += Value(d).dump();
      return;
    }
    default:
      // Null, booleans and integers have neither text to escape nor levels to indent, so the
      // library's own form serves.
      out += v.dump();
  }
}

std::string encode(const Value& v, int indent) {
  std::string out;
  encodeInto(v, indent, 0, out);
  return out;
}

// The deepest nesting of arrays and objects in text, strings skipped.
static size_t nestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Brackets within a string do not count: ["[["] has depth 1. The character after a backslash
    // is passed over, so \" does not end the string.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a surplus closing bracket from wrapping the unsigned count
      // around; refusing such text is left to the parser.
      --depth;
    }
  }
  return deepest;
}

Result<Value> parse(std::string_view text) {
  // Encoding a value recurses once per level: a text nested beyond any
  // real message is refused before it can exhaust a thread's stack.
  if (nestingDepth(text) > kMaxDepth)
    return Error::make(sprintf("neispravan JSON: ugniježđen dublje od %d razina", kMaxDepth));
  // nullptr means no callback and false turns exceptions off, so malformed text comes back as a
  // discarded value, tested next.
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error::make("neispravan JSON");
  return v;
}

const Error& errNotObject() {
  // Created once, so that Error::is() recognises it by identity through wraps.
  static const Error e = Error::make("json: poruka nije objekt");
  return e;
}

// The pointer leads into obj and is valid only while obj lives and that field stays in place.
const Value* field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // In {"ID":1,"id":2} the name "id" finds 2 here; "Id" has no exact match and takes "ID" in the
  // scan below, as the library keeps keys in byte order.
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), name)) return &i.value();
  return nullptr;
}

static Error typeErr(std::string_view name, const char* want) {
  return Error::make(cat("json: polje \"", name, "\" nije ", want));
}

Error get(const Value& obj, std::string_view name, std::string& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return typeErr(name, "tekst");
  out = f->get<std::string>();
  return {};
}

Error get(const Value& obj, std::string_view name, bool& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  if (!f->is_boolean()) return typeErr(name, "logička vrijednost");
  out = f->get<bool>();
  return {};
}

static Error getInt(const Value* f, std::string_view name, int64_t& out) {
  if (f->is_number_integer()) {
    // Parsed non-negative integers are held as unsigned; 9223372036854775808, one above INT64_MAX,
    // would turn negative in the conversion, so it is refused.
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return typeErr(name, "cijeli broj");
    out = f->get<int64_t>();
    return {};
  }
  // A number written with a fraction or an exponent is no integer field.
  return typeErr(name, "cijeli broj");
}

Error get(const Value& obj, std::string_view name, int64_t& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  return getInt(f, name, out);
}

Error get(const Value& obj, std::string_view name, std::optional<int64_t>& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  // Read into a local first, so out is engaged only by a valid number and an absent field stays
  // distinct from 0.
  int64_t v = 0;
  if (Error e = getInt(f, name, v); !e.ok()) return e;
  out = v;
  return {};
}

Error get(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return typeErr(name, "popis");
  // Collected aside, so a wrong element halfway through leaves out as it was.
  std::vector<std::string> v;
  for (auto& e : *f) {
    if (e.is_null()) {  // like a missing value: empty
      v.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeErr(name, "popis tekstova");
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return {};
}

Error getRaw(const Value& obj, std::string_view name, std::string& out) {
  const Value* f = field(obj, name);
  if (!f || f->is_null()) return {};
  // Encoded anew from the parsed value, so the spacing and key order of the source text are not
  // kept.
  out = encode(*f);
  return {};
}

}  // namespace zevrin::json
