/*
 * Writes the identity as JSON text by hand, in a fixed key order, reads it back through the
 * parser, and groups an ID for display.
 */
#include "agent/identity.h"

#include "core/json.h"

namespace zevrin {

std::string encodeConfig(const agentConfig& c) {
  auto line = [](const char* key, const std::string& v) {
    return std::string("  ") + json::quoteString(key) + ": " + json::quoteString(v);
  };
  std::string out = "{\n";
  out += line("server", c.Server) + ",\n";
  out += line("id", c.ID) + ",\n";
  out += line("secret", c.Secret);
  // Each optional key brings the comma for the line before it, so the text stays valid JSON
  // whichever of them are empty and left out.
  if (!c.EnrollKey.empty()) out += ",\n" + line("enrollKey", c.EnrollKey);
  if (!c.Password.empty()) out += ",\n" + line("password", c.Password);
  if (!c.PrevServer.empty()) out += ",\n" + line("prevServer", c.PrevServer);
  out += "\n}";
  return out;
}

Result<agentConfig> decodeConfig(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::make("json: konfiguracija nije objekt");
  agentConfig c;
  const json::Value& v = *parsed;
  // On an error c is not returned, so a caller gets no half-filled identity.
  if (Error e = json::first(
          json::get(v, "server", c.Server), json::get(v, "id", c.ID),
          json::get(v, "secret", c.Secret), json::get(v, "enrollKey", c.EnrollKey),
          json::get(v, "password", c.Password), json::get(v, "prevServer", c.PrevServer));
      !e.ok())
    return e;
  return c;
}

std::string formatID(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    // Groups count from the left, so "1234567" becomes "123 456 7"; i > 0 keeps a blank off the
    // front.
    if (i > 0 && i % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

}  // namespace zevrin
