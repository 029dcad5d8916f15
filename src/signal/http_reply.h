// Answers of the server's HTTP side: the body with its type, no caching, the
// client's keep-alive; a HEAD request gets the length without the body.
#pragma once

#include <string>

#include "signal/http_types.h"

namespace zevrin::signal {

Response httpReply(const Request& req, http::status st, const std::string& type, std::string body);
// text and a line feed as text/plain.
Response textReply(const Request& req, http::status st, const std::string& text);

}  // namespace zevrin::signal
