/*
 * Builds the server's plain HTTP answers; textReply and the refusals of refuseAdmin all end in
 * httpReply, which sets the common headers.
 */
#include "signal/http_reply.h"

#include "core/strings.h"
#include "signal/store.h"

namespace zevrin::signal {

Response httpReply(const Request& req, http::status st, const std::string& type, std::string body) {
  Response res{st, req.version()};
  res.set(http::field::server, "zevrin-signal");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  // A HEAD answer states the length of the body it leaves out; prepare_payload() would derive the
  // length from the empty body instead.
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

Response textReply(const Request& req, http::status st, const std::string& text) {
  return httpReply(req, st, "text/plain; charset=utf-8", text + "\n");
}

std::optional<Response> refuseAdmin(const Config& cfg, const Request& req,
                                    std::initializer_list<http::verb> allowed) {
  // Checked first, so that the comparison below never runs against an empty configured token.
  if (cfg.adminToken.empty())
    return textReply(req, http::status::not_found, "administratorsko sučelje nije uključeno");
  bool methodOk = false;
  std::vector<std::string> names;
  for (http::verb v : allowed) {
    methodOk = methodOk || req.method() == v;
    names.emplace_back(http::to_string(v));
  }
  if (!methodOk) {
    // For GET and HEAD the text names "GET i HEAD", while the Allow header lists "GET, HEAD".
    std::string text = names.size() == 1 ? "dopušten je samo " + names[0]
                                         : "dopušteni su samo " + join(names, " i ");
    Response r = textReply(req, http::status::method_not_allowed, text);
    r.set(http::field::allow, join(names, ", "));
    return r;
  }
  std::string auth(req[http::field::authorization]);
  // The scheme is tested before substr(7), which cuts off the 7 characters of "Bearer " and would
  // throw on a shorter value.
  if (!startsWith(auth, "Bearer ") || !secretEquals(auth.substr(7), cfg.adminToken)) {
    Response r = textReply(req, http::status::unauthorized, "neispravan administratorski token");
    r.set(http::field::www_authenticate, "Bearer");
    return r;
  }
  return std::nullopt;
}

}  // namespace zevrin::signal
