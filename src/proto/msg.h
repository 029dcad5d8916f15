// The signalling record exchanged with the server, one per WebSocket text frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::proto {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct Msg {
  std::string Type;
  std::string ID;
  std::string Secret;
  std::string EnrollKey;
  std::string Name;
  std::string Customer;
  std::string OS;
  std::string Version;
  bool Managed = false;
  bool Quick = false;
  bool NoPassword = false;
  std::string Server;
  std::string SID;
  std::string Password;
  std::string Token;
  bool Authorized = false;
  std::string Technician;
  std::vector<ICEServer> ICEServers;
  std::string SDP;
  std::string Data;  // raw JSON (an object), embedded unchanged
  int64_t Delay = 0;
  bool Cancel = false;
  bool OK = false;
  std::string Error;
};

// The JSON object, keys in field order, empty optional keys left out.
std::string encode(const Msg& m);
std::string encode(const ICEServer& s);
// Decodes one JSON object into a fresh Msg. Not an object, or a value of the
// wrong type, is an error.
Result<Msg> decode(std::string_view text);

}  // namespace zevrin::proto
