// The client side of a local socket: one request, one answer.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/error.h"
#include "local/pipe_records.h"

namespace zevrin::local {

// The whole exchange of a query is bounded by this.
inline constexpr std::chrono::seconds kQueryTimeout{3};

// Nobody serves the socket: there is no socket file, or its server has gone.
// Wrapped with the socket's path and the system's text.
const Error& errNoPipeServer();
// The server did not answer within kQueryTimeout.
const Error& errPipeTimeout();  // "kanal nije odgovorio na vrijeme"

// Sends cmd to the server at path and reads its answer. A server that is
// busy is not waited for. When the answer carries an error text, the answer
// comes back together with an error of exactly that text.
[[nodiscard]] std::pair<pipeResponse, Error> queryPipeAt(const std::string& path,
                                                         const std::string& cmd);

}  // namespace zevrin::local
