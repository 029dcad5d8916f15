/*
 * Converts signalling records to JSON text and back. Encoding writes the keys in a fixed order
 * through a chained object builder, with each ICE server encoded on its own and embedded as raw
 * JSON. Decoding parses the text, repairs invalid UTF-8 if the first attempt fails, reads the
 * plain fields, then walks the ICE server list. The key names in both directions must stay the
 * same, or a record no longer survives the round trip.
 */
#include "proto/msg.h"

#include "core/json.h"
#include "core/utf8.h"

namespace zevrin::proto {

std::string encode(const ICEServer& s) {
  json::Object o;
  o.strList("urls", s.URLs);
  o.optStr("username", s.Username).optStr("credential", s.Credential);
  return o.done();
}

std::string encode(const Msg& m) {
  json::Object o;
  // type goes through str rather than optStr, as it is the one key here that is not optional.
  o.str("type", m.Type)
      .optStr("id", m.ID)
      .optStr("secret", m.Secret)
      .optStr("enrollKey", m.EnrollKey)
      .optStr("name", m.Name)
      .optStr("customer", m.Customer)
      .optStr("os", m.OS)
      .optStr("version", m.Version)
      .optBool("managed", m.Managed)
      .optBool("quick", m.Quick)
      .optBool("noPassword", m.NoPassword)
      .optStr("server", m.Server)
      .optStr("sid", m.SID)
      .optStr("password", m.Password)
      .optStr("token", m.Token)
      .optBool("authorized", m.Authorized)
      .optStr("technician", m.Technician);
  // Without servers the key is left out altogether instead of being written as an empty list.
  if (!m.ICEServers.empty()) {
    std::vector<std::string> list;
    for (auto& s : m.ICEServers) list.push_back(encode(s));
    o.raw("iceServers", json::array(list));
  }
  // Data is inserted as it stands, so it must already be valid JSON; broken text there would break
  // the whole message.
  o.optStr("sdp", m.SDP)
      .optRaw("data", m.Data)
      .optNum("delay", m.Delay)
      .optBool("cancel", m.Cancel)
      .optBool("ok", m.OK)
      .optStr("error", m.Error);
  return o.done();
}

static Error decodeICE(const json::Value& v, ICEServer& s) {
  if (v.is_null()) return {};  // an entry with nothing set
  if (!v.is_object()) return Error::make("json: iceServers: element nije objekt");
  return json::first(json::get(v, "urls", s.URLs), json::get(v, "username", s.Username),
                     json::get(v, "credential", s.Credential));
}

Result<Msg> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    // Bytes that are not UTF-8 are read as U+FFFD, each on its own: a stray
    // byte in one text does not make the whole message unreadable. Outside
    // texts the replacement is as wrong as the byte was.
    std::string clean = utf8::sanitize(text);
    // Nothing was replaced, so the encoding was not the cause, and a second parse would fail the
    // same way.
    if (clean == text) return parsed.error();
    parsed = json::parse(clean);
    if (!parsed.ok()) return parsed.error();
  }
  const json::Value& v = *parsed;
  if (!v.is_object()) return json::errNotObject();
  Msg m;
  // All the get calls run before json::first sees their results, so m may be partly filled when
  // one fails; it is then dropped and only the error is returned.
  Error e = json::first(
      json::get(v, "type", m.Type), json::get(v, "id", m.ID), json::get(v, "secret", m.Secret),
      json::get(v, "enrollKey", m.EnrollKey), json::get(v, "name", m.Name),
      json::get(v, "customer", m.Customer), json::get(v, "os", m.OS),
      json::get(v, "version", m.Version), json::get(v, "managed", m.Managed),
      json::get(v, "quick", m.Quick), json::get(v, "noPassword", m.NoPassword),
      json::get(v, "server", m.Server), json::get(v, "sid", m.SID),
      json::get(v, "password", m.Password), json::get(v, "token", m.Token),
      json::get(v, "authorized", m.Authorized), json::get(v, "technician", m.Technician),
      json::get(v, "sdp", m.SDP), json::getRaw(v, "data", m.Data), json::get(v, "delay", m.Delay),
      json::get(v, "cancel", m.Cancel), json::get(v, "ok", m.OK), json::get(v, "error", m.Error));
  if (!e.ok()) return e;
  // A missing key and an explicit null both leave the list empty; any other value that is not an
  // array is an error.
  if (const json::Value* ice = json::field(v, "iceServers"); ice && !ice->is_null()) {
    if (!ice->is_array()) return Error::make("json: polje \"iceServers\" nije popis");
    for (auto& s : *ice) {
      ICEServer one;
      if (Error ie = decodeICE(s, one); !ie.ok()) return ie;
      m.ICEServers.push_back(std::move(one));
    }
  }
  return m;
}

}  // namespace zevrin::proto
