// The latest inventory snapshot of each device, as its agent sent it in
// "telemetry". The program list travels only when it changed: a snapshot
// without one keeps the list of the last snapshot that carried one.
//
// Kept in memory: after a restart of the server every agent registers again,
// and its next snapshot carries its list. Runs on the server's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zevrin::signal {

class TelemetryStore {
 public:
  struct Entry {
    json::Value snapshot = json::Value::object();  // the latest, as it came
    std::string received;                          // RFC 3339
    json::Value programs;                          // the list kept, an array; null while none came
    std::string programsHash;                      // that list's, as its snapshot said
    std::string programsReceived;                  // RFC 3339
  };

  // Takes the "data" of a device's "telemetry"; an error (nothing changes)
  // when it is not a JSON object or its "programs" is not a list.
  Error put(const std::string& id, std::string_view data,
            std::chrono::system_clock::time_point now);
  const Entry* find(const std::string& id) const;

  // The latest snapshot with the kept program list in "programs" when it came
  // without one; withPrograms false leaves the list out and says in
  // "programCount" how long it is.
  static json::Value view(const Entry& e, bool withPrograms);

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace zevrin::signal
