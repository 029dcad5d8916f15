#include "release/setup_config.h"

#include "core/json.h"

namespace zevrin::release {

std::string encodeSetupConfig(const SetupConfig& c) {
  json::Object o;
  o.str("server", c.Server)
      .optStr("enrollKey", c.EnrollKey)
      .optStr("password", c.Password)
      .optStr("mode", c.Mode)
      .optStr("company", c.Company);
  if (c.Manifest) o.raw("manifest", encodeManifest(*c.Manifest));
  return o.done();
}

Result<SetupConfig> decodeSetupConfig(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  SetupConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Error::make("json: konfiguracija nije objekt");
  if (Error e =
          json::first(json::get(v, "server", c.Server), json::get(v, "enrollKey", c.EnrollKey),
                      json::get(v, "password", c.Password), json::get(v, "mode", c.Mode),
                      json::get(v, "company", c.Company));
      !e.ok())
    return e;
  if (const json::Value* m = json::field(v, "manifest"); m && !m->is_null()) {
    if (!m->is_object()) return Error::make("json: polje \"manifest\" nije objekt");
    auto manifest = manifestFromJson(*m);
    if (!manifest.ok()) return manifest.error();
    c.Manifest = *manifest;
  }
  return c;
}

}  // namespace zevrin::release
