/*
 * Answers the administrator's requests about devices and takes in the log packages that agents
 * upload. handle() picks a method by path; the administrator's methods start with refuseAdmin(),
 * then check their parameters, and those that need the device send it a message through the Relay
 * and answer "accepted" without waiting for its reply. A log package takes two requests: logs()
 * issues a token and sends it to the device, which presents it to admit() before the body is read
 * and to upload() after it. The results show up later in devices() and in a GET on logs().
 */
#include "signal/device_api.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "signal/http_reply.h"
#include "signal/store.h"
#include "signal/webfiles.h"

namespace zevrin::signal {

namespace {

constexpr const char* kUploadPath = "/agent/logs";

Response jsonReply(const Request& req, http::status st, const json::Value& v) {
  return httpReply(req, st, "application/json", json::encode(v) + "\n");
}

// "true"/"1", "false"/"0", or absent (fallback); none for anything else.
std::optional<bool> flag(const std::map<std::string, std::string>& q, const char* name,
                         bool fallback) {
  // An empty value, as in "cancel=", counts as absent too, and case is ignored, so "TRUE" is
  // accepted.
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return fallback;
  std::string v = toLower(it->second);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

}  // namespace

std::optional<Response> DeviceApi::handle(const Request& req) {
  std::string path = targetPath(sv(req.target()));
  if (path == "/api/devices") return devices(req);
  if (path == "/api/logs") return logs(req);
  if (path == "/api/reboot") return reboot(req);
  if (path == "/api/install") return install(req);
  // upload() has no admin check: the token in the query authorises it, and admit() is where
  // methods other than POST are turned away.
  if (path == kUploadPath) return upload(req);
  return std::nullopt;
}

// ---- the administrator's side -----------------------------------------------

namespace {

// Builds one device's JSON from the registry entry and the reports in memory. "telemetry", "logs"
// and "reboot" appear only when there is something to show, so a reader must treat each as
// optional.
json::Value deviceView(Relay& relay, const Device& d, bool withPrograms) {
  json::Value o = {{"id", d.id},
                   {"name", d.name},
                   {"managed", d.managed},
                   {"noPassword", d.noPassword},
                   {"lastSeen", d.lastSeen},
                   {"online", relay.isOnline(d.id)}};
  DeviceReports& r = relay.reports();
  if (const TelemetryStore::Entry* t = r.telemetry.find(d.id)) {
    json::Value tv = {{"received", t->received},
                      {"snapshot", TelemetryStore::view(*t, withPrograms)}};
    if (!t->programsReceived.empty()) tv["programsReceived"] = t->programsReceived;
    o["telemetry"] = std::move(tv);
  }
  if (const LogUploads::Package* p = r.logs.latest(d.id))
    o["logs"] = {{"received", p->received}, {"size", p->bytes.size()}};
  if (const RestartRequests::Request* q = r.restarts.latest(d.id)) {
    json::Value rv = {{"technician", q->technician},
                      {"delay", q->delay},
                      {"cancel", q->cancel},
                      {"asked", q->asked},
                      {"answered", q->answered}};
    // Until the device answers, "answered" is false and "ok" and "answeredAt" are left out, so a
    // pending restart cannot be read as a failed one.
    if (q->answered) {
      rv["ok"] = q->ok;
      if (!q->ok) rv["error"] = q->error;
      rv["answeredAt"] = q->answeredAt;
    }
    o["reboot"] = std::move(rv);
  }
  return o;
}

}  // namespace

Response DeviceApi::devices(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::get, http::verb::head})) return *refused;
  auto q = targetQuery(sv(req.target()));
  if (q.count("id")) {
    std::string id = ungroupID(q["id"]);
    auto it = relay_.devices().devices().find(id);
    if (it == relay_.devices().devices().end())
      return textReply(req, http::status::not_found, "nepoznat ID uređaja " + groupID(id));
    return jsonReply(req, http::status::ok, deviceView(relay_, it->second, true));
  }
  // The full list asks for each snapshot without the programs; a request with an id gets them.
  json::Value list = json::Value::array();
  for (const auto& [id, d] : relay_.devices().devices())
    list.push_back(deviceView(relay_, d, false));
  return jsonReply(req, http::status::ok, {{"devices", std::move(list)}});
}

Response DeviceApi::logs(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::get, http::verb::post})) return *refused;
  auto q = targetQuery(sv(req.target()));
  // A missing id reads as an empty string and goes through the same lookup, so it needs no check
  // of its own.
  std::string id = ungroupID(q["id"]);
  if (!relay_.devices().devices().count(id))
    return textReply(req, http::status::not_found, "nepoznat ID uređaja " + groupID(id));
  LogUploads& uploads = relay_.reports().logs;
  if (req.method() == http::verb::get) {
    const LogUploads::Package* p = uploads.latest(id);
    if (!p) {
      return textReply(req, http::status::not_found,
                       "uređaj " + groupID(id) + " još nije poslao zapise");
    }
    Response r = httpReply(req, http::status::ok, "application/zip", p->bytes);
    r.set(http::field::content_disposition,
          "attachment; filename=\"zevrin-zapisi-" + id + ".zip\"");
    return r;
  }
  // Checked before issue(), so that no upload token is made for a device known to be offline. The
  // send can still fail below, hence the second conflict reply.
  if (!relay_.isOnline(id)) {
    return textReply(req, http::status::conflict,
                     "uređaj " + groupID(id) + " nije spojen na server");
  }
  proto::Msg m;
  m.Type = "logs";
  m.Token = uploads.issue(id, std::chrono::steady_clock::now());
  if (!relay_.sendToDevice(id, m)) {
    return textReply(req, http::status::conflict,
                     "uređaj " + groupID(id) + " nije spojen na server");
  }
  logf("Uređaj %s: zatraženi zapisi", groupID(id).c_str());
  return jsonReply(req, http::status::accepted, {{"id", id}, {"requested", true}});
}

Response DeviceApi::reboot(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::post})) return *refused;
  auto q = targetQuery(sv(req.target()));
  std::string id = ungroupID(q["id"]);
  auto cancel = flag(q, "cancel", false);
  // Tests the optional, not its value: empty means the parameter was unreadable, while *cancel is
  // the choice itself.
  if (!cancel) return textReply(req, http::status::bad_request, "cancel mora biti true ili false");
  // A restart names its delay; a missing one must not mean "at once".
  int64_t delay = 0;
  const std::string& d = q["delay"];
  if (!*cancel || !d.empty()) {
    // The whole text must be consumed: "30" gives 30, but "30s" stops at the "s" and is refused. A
    // cancel may leave delay out and keeps 0, yet a delay it does name must still parse.
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), delay);
    if (d.empty() || ec != std::errc() || end != d.data() + d.size())
      return textReply(req, http::status::bad_request, "delay mora biti cijeli broj sekundi");
  }
  if (!relay_.devices().devices().count(id))
    return textReply(req, http::status::not_found, "nepoznat ID uređaja " + groupID(id));
  if (!relay_.isOnline(id)) {
    return textReply(req, http::status::conflict,
                     "uređaj " + groupID(id) + " nije spojen na server");
  }
  // ask() records the request and returns the message to send. Its token goes back to the
  // administrator, and the device's answer arrives later through DeviceReports::fromAgent().
  proto::Msg m = relay_.reports().restarts.ask(id, q["technician"], delay, *cancel,
                                               std::chrono::system_clock::now());
  relay_.sendToDevice(id, m);  // online: checked just above, on this same thread
  if (*cancel)
    logf("Uređaj %s: zatraženo otkazivanje restarta", groupID(id).c_str());
  else
    logf("Uređaj %s: zatražen restart (odgoda %lld s)", groupID(id).c_str(),
         static_cast<long long>(delay));
  return jsonReply(req, http::status::accepted, {{"id", id}, {"token", m.Token}});
}

// POST ?id=&server=&technician=[&key=]: the "install" message, with one of
// the server's company keys (the first one unless key names another).
Response DeviceApi::install(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::post})) return *refused;
  auto q = targetQuery(sv(req.target()));
  std::string id = ungroupID(q["id"]);
  if (q["server"].empty()) return textReply(req, http::status::bad_request, "nedostaje server");
  std::string key = q["key"];
  if (key.empty() && !cfg_.enrollKeys.empty()) key = cfg_.enrollKeys.front();
  // Also catches a server without company keys: a key left empty is not found in the empty list.
  // With keys "a" and "b", a request without key uses "a" and one naming "c" is refused.
  if (std::find(cfg_.enrollKeys.begin(), cfg_.enrollKeys.end(), key) == cfg_.enrollKeys.end())
    return textReply(req, http::status::bad_request, "nepoznat ključ tvrtke");
  if (!relay_.devices().devices().count(id))
    return textReply(req, http::status::not_found, "nepoznat ID uređaja " + groupID(id));
  proto::Msg m;
  m.Type = "install";
  m.Server = q["server"];
  m.EnrollKey = key;
  m.Technician = q["technician"];
  if (!relay_.sendToDevice(id, m)) {
    return textReply(req, http::status::conflict,
                     "uređaj " + groupID(id) + " nije spojen na server");
  }
  logf("Uređaj %s: zatražena instalacija stalnog agenta", groupID(id).c_str());
  return jsonReply(req, http::status::accepted, {{"id", id}, {"requested", true}});
}

// ---- the agents' upload ---------------------------------------------------

std::optional<Response> DeviceApi::admit(const Request& head, BodyLimits& limits) {
  if (targetPath(sv(head.target())) != kUploadPath) return std::nullopt;
  if (head.method() != http::verb::post) {
    Response r = textReply(head, http::status::method_not_allowed, "dopušten je samo POST");
    r.set(http::field::allow, "POST");
    return r;
  }
  uint64_t length = 0;
  std::string_view declared = sv(head[http::field::content_length]);
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // An absent or unreadable length is let through here, because a chunked body declares none; the
  // limit set at the end is then applied while the body is read.
  if (ec == std::errc() && end == declared.data() + declared.size() &&
      length > LogUploads::kMaxPackage) {
    return textReply(head, http::status::payload_too_large,
                     sprintf("paket zapisa je veći od %zu MiB", LogUploads::kMaxPackage >> 20));
  }
  auto q = targetQuery(sv(head.target()));
  // The token is tested before the body is read, so an upload nobody asked for is refused on its
  // header alone.
  if (Error e = relay_.reports().logs.admit(q["token"], std::chrono::steady_clock::now());
      !e.ok()) {
    logf("Odbijeno slanje zapisa: %s", e.text().c_str());
    return textReply(head, http::status::forbidden, e.text());
  }
  // Only an upload that passed gets these limits; other paths return above and keep the caller's
  // defaults.
  limits.body = LogUploads::kMaxPackage;
  limits.time = LogUploads::kUploadTime;
  return std::nullopt;
}

Response DeviceApi::upload(const Request& req) {
  auto q = targetQuery(sv(req.target()));
  // complete() may still refuse the token, since time has passed while the body came in. The
  // steady clock is the one issue() and admit() were given; the system clock supplies a calendar
  // time.
  auto device = relay_.reports().logs.complete(
      q["token"], req.body(), std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  if (!device.ok()) return textReply(req, http::status::forbidden, device.error().text());
  logf("Uređaj %s: primljeni zapisi (%zu kB)", groupID(*device).c_str(), req.body().size() / 1024);
  return textReply(req, http::status::ok, "zapisi su primljeni");
}

}  // namespace zevrin::signal
