/*
 * Keeps one entry per device id and merges each new snapshot into it. put parses and checks the
 * data before it touches the entry, and replaces the kept program list only when a non-empty one
 * came. view builds the outgoing JSON from an entry, putting the kept list or its length in place
 * of what the snapshot held.
 */
#include "signal/telemetry_store.h"

#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin::signal {

Error TelemetryStore::put(const std::string& id, std::string_view data,
                          std::chrono::system_clock::time_point now) {
  auto v = json::parse(data);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::errNotObject();
  const json::Value* programs = json::field(*v, "programs");
  if (programs && !programs->is_null() && !programs->is_array())
    return Error::make("\"programs\" nije popis");
  std::string hash;
  if (Error e = json::get(*v, "programsHash", hash); !e.ok()) return e;

  Entry& e = entries_[id];
  e.received = rfc3339(now);
  // An empty array counts like a missing list: the kept list, its hash and its time stay.
  if (programs && programs->is_array() && !programs->empty()) {
    e.programs = *programs;
    e.programsHash = hash;
    e.programsReceived = e.received;
  }
  // This must come after the copy above, since programs points into *v.
  e.snapshot = std::move(*v);
  return {};
}

const TelemetryStore::Entry* TelemetryStore::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

json::Value TelemetryStore::view(const Entry& e, bool withPrograms) {
  json::Value out = e.snapshot;
  // The key as the agent wrote it, whatever its letter case.
  for (auto it = out.begin(); it != out.end();) {
    if (toLower(it.key()) == "programs")
      it = out.erase(it);
    else
      ++it;
  }
  const size_t count = e.programs.is_array() ? e.programs.size() : 0;
  if (withPrograms) {
    if (count) out["programs"] = e.programs;
  } else {
    out["programCount"] = count;
  }
  return out;
}

}  // namespace zevrin::signal
