/*
 * Answers a complete plain HTTP request by its path, in a fixed order: the two admin calls handled
 * here, the DeviceApi paths, then files for GET and HEAD only. File names from the request go
 * through resolveStatic(), and the file is read whole into the reply. policy() changes a device's
 * setting through the Relay, and package() builds an installer for download.
 */
#include "signal/http_handler.h"

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "signal/http_reply.h"
#include "signal/installer_package.h"
#include "signal/store.h"
#include "signal/webfiles.h"

namespace zevrin::signal {

Response HttpHandler::handle(const Request& req) {
  std::string path = targetPath(sv(req.target()));
  if (path == "/api/policy") return policy(req);
  if (path == "/api/package") return package(req);
  if (startsWith(path, "/ws/"))
    return textReply(req, http::status::bad_request, "očekujem WebSocket");
  // Asked before the method check below, because several of these paths take POST. An empty result
  // means that the path is not one of DeviceApi's.
  if (auto r = devices_.handle(req)) return std::move(*r);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response r = textReply(req, http::status::method_not_allowed, "dopušteni su samo GET i HEAD");
    r.set(http::field::allow, "GET, HEAD");
    return r;
  }
  // Branches off before the lookup in webDir, so paths below /agent/ are served from the releases
  // folder alone.
  if (startsWith(path, "/agent/")) return releaseFile(req, path);
  auto file = resolveStatic(cfg_.webDir, path);
  if (!file.ok()) return textReply(req, http::status::not_found, "nije pronađeno");
  auto body = readFile(*file);
  if (!body.ok())
    return textReply(req, http::status::internal_server_error, "datoteka nije čitljiva");
  return httpReply(req, http::status::ok, contentType(*file), std::move(*body));
}

Response HttpHandler::package(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::get})) return *refused;
  auto q = targetQuery(sv(req.target()));
  PackageOrder order;
  order.enrollKey = q["enrollKey"];
  order.company = q["company"];
  order.password = q["password"];
  order.quick = q["mode"] == "quick";
  // The address the administrator reached this server by, unless the page
  // names another (behind a proxy with TLS, say).
  order.server = q["server"];
  if (order.server.empty()) order.server = "ws://" + std::string(req[http::field::host]);
  auto bytes = buildInstaller(cfg_, order);
  if (!bytes.ok()) {
    // A key the server does not know is the caller's mistake (400), a missing agent program is a
    // file not found (404), and anything else counts as the server's failure (500).
    const Error& e = bytes.error();
    if (e.is(errUnknownEnrollKey())) return textReply(req, http::status::bad_request, e.text());
    if (e.is(errNoAgentProgram())) return textReply(req, http::status::not_found, e.text());
    return textReply(req, http::status::internal_server_error, e.text());
  }
  Response r = httpReply(req, http::status::ok, "application/octet-stream", std::move(*bytes));
  r.set(http::field::content_disposition,
        std::string("attachment; filename=\"") + kPackageFile + "\"");
  return r;
}

Response HttpHandler::releaseFile(const Request& req, const std::string& path) {
  // handle() has checked the prefix, so substr() cannot start past the end: "/agent/latest.json"
  // leaves "latest.json", and "/agent/" alone leaves an empty name, refused below.
  const std::string name = path.substr(std::string_view("/agent/").size());
  // Plain file names only, and never the folder's index.
  if (cfg_.releasesDir.empty() || name.empty() || name.find('/') != std::string::npos)
    return textReply(req, http::status::not_found, "nije pronađeno");
  auto file = resolveStatic(cfg_.releasesDir, "/" + name);
  if (!file.ok()) return textReply(req, http::status::not_found, "nije pronađeno");
  auto body = readFile(*file);
  if (!body.ok())
    return textReply(req, http::status::internal_server_error, "datoteka nije čitljiva");
  const std::string type = name == "latest.json" ? "application/json" : "application/octet-stream";
  return httpReply(req, http::status::ok, type, std::move(*body));
}

Response HttpHandler::policy(const Request& req) {
  if (auto refused = refuseAdmin(cfg_, req, {http::verb::post})) return *refused;
  auto q = targetQuery(sv(req.target()));
  std::string id = ungroupID(q["id"]);
  // There is no default here: a missing value becomes an empty string and is refused, so a request
  // cannot change the setting by leaving it out.
  std::string v = toLower(q["noPassword"]);
  bool noPassword;
  if (v == "true" || v == "1") {
    noPassword = true;
  } else if (v == "false" || v == "0") {
    noPassword = false;
  } else {
    return textReply(req, http::status::bad_request, "noPassword mora biti true ili false");
  }
  // On success the value tells whether the device is online; an unknown ID is kept apart from
  // other errors, which are answered as a state that was not saved.
  auto online = relay_.setNoPassword(id, noPassword);
  if (online.error().is(Relay::errUnknownDevice()))
    return textReply(req, http::status::not_found, sprintf("nepoznat ID uređaja %s", id.c_str()));
  if (!online.ok())
    return textReply(req, http::status::internal_server_error, "stanje nije spremljeno");
  json::Object o;
  o.str("id", id).boolean("noPassword", noPassword).boolean("online", *online);
  return httpReply(req, http::status::ok, "application/json", o.done() + "\n");
}

}  // namespace zevrin::signal
