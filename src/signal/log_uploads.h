// The log packages that an administrator asks devices for. Each request
// issues a token for one upload to "/agent/logs?token=": it is good for
// kTokenLife, for one upload only, of at most kMaxPackage bytes. The latest
// package of each device is kept in memory for the administrator to
// download. Tokens are looked up by their SHA-256, never compared as text.
//
// Runs on the server's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::signal {

class LogUploads {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  static constexpr std::chrono::minutes kTokenLife{10};
  // An admitted upload has this long to arrive whole (the agent gives up
  // after 120 s).
  static constexpr std::chrono::seconds kUploadTime{150};
  // The agent's package holds at most 1 MiB of its log and 4 MiB of each of
  // six log files, before compression.
  static constexpr size_t kMaxPackage = 32 << 20;

  // "žeton za slanje zapisa nije valjan": unknown, used or expired.
  static const Error& errBadToken();

  struct Package {
    std::string bytes;
    std::string received;  // RFC 3339
  };

  // A new token for one upload of the device's package.
  std::string issue(const std::string& deviceId, SteadyTime now);
  // An upload with token begins: the token is used up from here on (a
  // second upload with it is refused). errBadToken when it is not open.
  Error admit(std::string_view token, SteadyTime now);
  // The admitted upload with token arrived whole: its package becomes the
  // device's latest. The device, or errBadToken when the upload was not
  // admitted or took longer than kUploadTime.
  Result<std::string> complete(std::string_view token, std::string bytes, SteadyTime now,
                               SystemTime received);
  const Package* latest(const std::string& deviceId) const;

 private:
  struct Ticket {
    std::string device;
    SteadyTime until;  // open: the token's end; admitted: the upload's
  };
  void expire(SteadyTime now);

  std::map<std::string, Ticket> open_;       // by the token's SHA-256
  std::map<std::string, Ticket> admitted_;   // by the token's SHA-256
  std::map<std::string, Package> packages_;  // by device
};

}  // namespace zevrin::signal
