// Limits on the texts of a server message that the agent keeps, forwards or
// shows. The frame as a whole is limited to 1 MiB by the connection; these
// keep one message from filling the agent's lists with that much per entry.
#pragma once

#include <cstddef>

#include "core/error.h"
#include "proto/msg.h"

namespace zevrin::proto {

// Session IDs: the reference server's are 32 hexadecimal digits, UUIDs 36.
inline constexpr size_t kMaxSid = 128;
// Names and passwords typed by people; IDs and secrets that servers issue.
inline constexpr size_t kMaxTechnician = 256;
inline constexpr size_t kMaxPassword = 256;
inline constexpr size_t kMaxId = 256;
inline constexpr size_t kMaxSecret = 512;
inline constexpr size_t kMaxEnrollKey = 512;
// Request tokens of "logs" and "reboot", returned as they came.
inline constexpr size_t kMaxToken = 1024;
// A server address (moves, "install").
inline constexpr size_t kMaxServer = 2048;
// The server's error text, which the agent logs.
inline constexpr size_t kMaxError = 4096;
// A console's offer: a few kB with every candidate of a well-connected host.
inline constexpr size_t kMaxSdp = 64 * 1024;
// ICE servers of a session: consoles offer one to four (STUN, TURN over
// UDP, TCP and TLS), each with one to a few URLs.
inline constexpr size_t kMaxIceServers = 8;
inline constexpr size_t kMaxIceUrls = 8;
inline constexpr size_t kMaxIceText = 512;  // a URL, user name or credential

// The first field of m over its limit, as an error that names it; success
// when every field is within its limit.
Error checkSizes(const Msg& m);

}  // namespace zevrin::proto
