#include "signal/http_reply.h"

namespace zevrin::signal {

Response httpReply(const Request& req, http::status st, const std::string& type, std::string body) {
  Response res{st, req.version()};
  res.set(http::field::server, "zevrin-signal");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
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

}  // namespace zevrin::signal
