// The records of the local status and service sockets and their framing:
// one JSON request line from the client, one JSON response line back.
// Everything here works on bytes only, so that it can be fed anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zevrin::local {

// A request line is at most this long, its line feed included.
inline constexpr size_t kMaxRequestLine = 1024;
// A response line is at most this long, its line feed included.
inline constexpr size_t kMaxResponseLine = 65536;

struct pipeRequest {
  std::string Cmd;
  // Not in JSON: set by the server when the client runs in the console
  // session, the one this agent serves.
  bool sameSession = false;
};

struct sessionInfo {
  std::string Technician;
  std::chrono::system_clock::time_point Since;
};

struct agentStatus {
  std::string ID;
  std::string Server;
  std::string Version;
  bool Online = false;
  // Live sessions, oldest first; none (JSON null) in the service's answers.
  std::optional<std::vector<sessionInfo>> Sessions;
  bool Installing = false;
  bool Installed = false;
};

// The status fields come first, at the top level, then the answer's own.
struct pipeResponse : agentStatus {
  int64_t Ended = 0;
  std::string Password;
  bool NoPassword = false;
  std::string Error;
};

// The JSON objects, keys in field order, optional keys left out when empty.
std::string encode(const pipeRequest& r);
std::string encode(const sessionInfo& s);
std::string encode(const pipeResponse& r);
// The same followed by the line feed that ends a record on the socket.
std::string requestLine(const pipeRequest& r);
std::string responseLine(const pipeResponse& r);

// Decode one JSON object (a trailing line feed is allowed). Keys match
// without regard to letter case and unknown keys are ignored; anything that
// is not an object, or a value of the wrong type, is an error.
Result<pipeRequest> decodeRequest(std::string_view text);
Result<pipeResponse> decodeResponse(std::string_view text);

// Collects the bytes of a connection up to its first line feed, which must
// come within limit bytes (itself included). Bytes after it are ignored.
class LineReader {
 public:
  enum class State { More, Done, TooLong };
  explicit LineReader(size_t limit) : limit_(limit) {}
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The line without its line feed, once Done.
  const std::string& line() const { return line_; }

 private:
  size_t limit_;
  State state_ = State::More;
  std::string line_;
};

}  // namespace zevrin::local
