// The identity file "agent.json": the ID and secret issued by a server, with
// the settings an installation writes.
#pragma once

#include <string>

#include "core/error.h"

namespace zevrin {

struct agentConfig {
  std::string Server;
  std::string ID;
  std::string Secret;
  std::string EnrollKey;   // optional
  std::string Password;    // optional
  std::string PrevServer;  // optional, only ever a wss:// address
  bool operator==(const agentConfig&) const = default;
};

// Two-space indent, no line break after the closing brace.
std::string encodeConfig(const agentConfig& c);
Result<agentConfig> decodeConfig(std::string_view text);

// The ID as people see it: a blank before every third character ("123 456 789").
std::string formatID(const std::string& id);

}  // namespace zevrin
