// Answers of the server's HTTP side: the body with its type, no caching, the
// client's keep-alive (a HEAD request gets the length without the body); and
// the refusals of the admin interface.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "signal/config.h"
#include "signal/http_types.h"

namespace zevrin::signal {

Response httpReply(const Request& req, http::status st, const std::string& type, std::string body);
// text and a line feed as text/plain.
Response textReply(const Request& req, http::status st, const std::string& text);

// The refusal of an admin request: 404 while the server has no admin token,
// 405 for a method not allowed, 401 without "Authorization: Bearer" and the
// admin token (compared in constant time). None when it may go on.
std::optional<Response> refuseAdmin(const Config& cfg, const Request& req,
                                    std::initializer_list<http::verb> allowed);

}  // namespace zevrin::signal
