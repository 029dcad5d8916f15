/*
 * Builds the log package, posts it to the server and judges the reply by its status, logging each
 * failure before returning it; when packing fails nothing is sent.
 */
#include "logs/log_upload.h"

#include "core/log.h"
#include "core/strings.h"
#include "net/url.h"

namespace zevrin::logs {

std::string uploadUrl(const std::string& serverAddress, const std::string& token) {
  // Escaping keeps a token that contains & or + in one piece.
  return net::httpBase(serverAddress) + "/agent/logs?token=" + net::queryEscape(token);
}

Error uploadLogs(const net::HttpClient& http, const PackageInput& in,
                 const std::string& serverAddress, const std::string& token,
                 net::HttpContext* context) {
  auto zip = buildLogPackage(in);
  if (!zip.ok()) {
    logf("Zapisi: %s", zip.error().text().c_str());
    return zip.error();
  }
  net::HttpClient::Request req;
  req.timeout = kUploadTimeout;
  req.context = context;
  auto r = http.post(uploadUrl(serverAddress, token), "application/zip", *zip, 0, req);
  if (!r.ok()) {
    logf("Slanje zapisa: %s", r.error().text().c_str());
    return r.error();
  }
  // A reply that arrived can still be a refusal: 204 passes, 404 becomes an error.
  if (r->status < 200 || r->status > 299) {
    Error e = Error::make(sprintf("HTTP %ld", r->status));
    logf("Slanje zapisa: %s", e.text().c_str());
    return e;
  }
  logf("Zapisi poslani serveru na zahtjev (%zu kB)", zip->size() / 1024);
  return {};
}

}  // namespace zevrin::logs
