// The server connection over the WebSocket client.
#pragma once

#include "agent/server_link.h"

namespace zevrin {

// readTimeout: how long a read may wait without a message or a ping (90 s).
Dialer webSocketDialer(std::chrono::milliseconds readTimeout = std::chrono::seconds(90));

}  // namespace zevrin
