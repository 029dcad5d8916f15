// The devices known to the signalling server, kept in a JSON file.
//
// A device's secret is never stored: only its SHA-256 hash, so that the
// state file does not let anyone impersonate an agent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zevrin::signal {

struct Device {
  std::string id;
  std::string secretHash;  // hex SHA-256 of the secret
  std::string name;
  bool managed = false;
  bool noPassword = false;
  std::string lastSeen;  // RFC 3339
};

class DeviceStore {
 public:
  // Reads path; a missing file is an empty store, an empty path one that
  // lives in memory only.
  static Result<DeviceStore> load(const std::string& path);

  // Writes the whole state atomically (two-space indent).
  Error save() const;
  Device* find(std::string_view id);
  // A new device with a fresh nine-digit ID that no other device has.
  Device& create();
  const std::map<std::string, Device, std::less<>>& devices() const { return devices_; }

 private:
  std::string path_;
  std::map<std::string, Device, std::less<>> devices_;
};

// "123456789" -> "123 456 789" (other lengths grouped by three from the left).
std::string groupID(std::string_view id);
// A device ID as typed, without its blanks: " 123 456\t789" -> "123456789".
std::string ungroupID(std::string_view typed);

// Lower-case hexadecimal SHA-256 of s.
std::string sha256Hex(std::string_view s);
// Compares two secrets in time that depends on neither their contents nor
// where they differ (both are hashed first, so lengths do not show either).
bool secretEquals(std::string_view a, std::string_view b);
// True when s equals one of the secrets in list (every entry is compared).
bool secretInList(std::string_view s, const std::vector<std::string>& list);
// Does hash (hex SHA-256) belong to secret?
bool secretMatchesHash(std::string_view secret, std::string_view hash);

}  // namespace zevrin::signal
