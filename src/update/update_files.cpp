/*
 * Turns the two update records into JSON text and back, and names their places in the data folder.
 * Writing runs a record through its encoder and then writeDurable(); reading goes the other way,
 * through readFile(), json::parse() and typed field lookups. The readers fold a failure at any of
 * these steps into nullopt, so a caller cannot tell a missing record from a damaged one.
 */
#include "update/update_files.h"

#include <filesystem>

#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "update/durable_files.h"

namespace zevrin::update {

std::string pendingPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "update-pending.json").string();
}

std::string failedPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "update-failed.json").string();
}

std::string encodePending(const pendingUpdate& p) {
  auto text = [](const char* key, const std::string& v) {
    return std::string("  ") + json::quoteString(key) + ": " + json::quoteString(v);
  };
  std::string out = "{\n";
  out += text("from", p.From) + ",\n";
  out += text("to", p.To) + ",\n";
  out += text("sha256", p.SHA256) + ",\n";
  out += "  \"attempts\": " + std::to_string(p.Attempts) + ",\n";
  out += text("time", rfc3339Nano(p.Time));
  // The separating comma is added here because the "time" line ends without one; with the flag
  // unset, that line must be the last before the brace.
  if (p.Committed) out += ",\n  \"committed\": true";
  out += "\n}";
  return out;
}

std::string encodeFailed(const failedUpdate& f) {
  return json::Object().str("version", f.Version).str("sha256", f.SHA256).done();
}

std::optional<pendingUpdate> readPending(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = json::parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  pendingUpdate p;
  std::string time;
  // One field that json::get() rejects discards the whole marker, so a half-filled record never
  // reaches the caller.
  if (Error e =
          json::first(json::get(*v, "from", p.From), json::get(*v, "to", p.To),
                      json::get(*v, "sha256", p.SHA256), json::get(*v, "attempts", p.Attempts),
                      json::get(*v, "time", time), json::get(*v, "committed", p.Committed));
      !e.ok())
    return std::nullopt;
  // A marker without a time (the zero time) is as good as one with it; a
  // time that is no time is not.
  if (!time.empty()) {
    // When this block is skipped, p.Time keeps its default, the clock's epoch.
    auto t = parseRfc3339(time);
    if (!t.ok()) return std::nullopt;
    p.Time = *t;
  }
  return p;
}

std::optional<failedUpdate> readFailed(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = json::parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  failedUpdate f;
  if (Error e = json::first(json::get(*v, "version", f.Version), json::get(*v, "sha256", f.SHA256));
      !e.ok())
    return std::nullopt;
  return f;
}

Error writePending(const std::string& path, const pendingUpdate& p) {
  return writeDurable(path, encodePending(p));
}

Error writeFailed(const std::string& path, const failedUpdate& f) {
  return writeDurable(path, encodeFailed(f));
}

}  // namespace zevrin::update
