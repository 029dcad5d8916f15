// The upload of the log package that the server asked for: POST to the
// server's HTTP(S) address with the request's token, outcome logged.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "logs/log_package.h"
#include "net/http_client.h"

namespace zevrin::logs {

// The whole request, connecting and the answer included.
inline constexpr std::chrono::seconds kUploadTimeout{120};

// httpBase(server) + "/agent/logs?token=" + the token escaped as a query value.
std::string uploadUrl(const std::string& serverAddress, const std::string& token);

// Builds the package and POSTs it as "application/zip". Logs one of
// "Zapisi: %v" (the package could not be built), "Slanje zapisa: %v" (the
// request failed), "Slanje zapisa: HTTP %d" (a status outside 2xx) or
// "Zapisi poslani serveru na zahtjev (%d kB)"; the answer's body is not
// read. The same failure is returned (for tests; nothing goes back to the
// server on the signalling connection).
Error uploadLogs(const net::HttpClient& http, const PackageInput& in,
                 const std::string& serverAddress, const std::string& token,
                 net::HttpContext* context = nullptr);

}  // namespace zevrin::logs
