/*
 * Turns a snapshot into JSON text and brings the program list into a fixed order with a hash.
 * encodeSnapshot hands each list element to that type's encoder and inserts the finished text raw.
 * SortPrograms sorts, drops duplicates, cuts to the limit and only then hashes, so the hash covers
 * just the kept programs.
 */
#include "telemetry/snapshot.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin::telemetry {
namespace {

// A float as the shortest text that reads back as the same number, without
// a fraction when it is whole (12.5, 7, 0).
std::string number(double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "0";
  // Whole values below 1e15 are exact in a double, so "%.0f" prints 7.0 as 7, while 12.5 goes on
  // to the JSON encoder.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return sprintf("%.0f", v);
  return json::encode(json::Value(v));
}

// encode must return finished JSON, since the parts are joined without further escaping.
template <class T, class F>
std::string listOrNull(const std::vector<T>& items, F encode) {
  if (items.empty()) return "null";
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const auto& i : items) parts.push_back(encode(i));
  return json::array(parts);
}

}  // namespace

std::string encodeDisk(const Disk& d) {
  json::Object o;
  o.str("mount", d.Mount).optStr("label", d.Label).optStr("fs", d.FS);
  // Integer digits keep byte counts exact; a double would round some values above 2^53.
  o.raw("total", std::to_string(d.Total)).raw("free", std::to_string(d.Free));
  return o.done();
}

std::string encodeNetIf(const NetIf& n) {
  json::Object o;
  o.str("name", n.Name).optStr("mac", n.MAC).strList("ips", n.IPs);
  return o.done();
}

std::string encodeProgram(const Program& p) {
  json::Object o;
  o.str("name", p.Name).optStr("version", p.Version).optStr("publisher", p.Publisher);
  o.optStr("installDate", p.InstallDate);
  return o.done();
}

std::string encodeSnapshot(const Snapshot& s) {
  json::Object o;
  o.str("time", rfc3339Nano(s.Time));
  o.str("hostname", s.Hostname).str("os", s.OS).str("arch", s.Arch);
  if (s.BootTime != TimePoint{}) o.str("bootTime", rfc3339Nano(s.BootTime));
  o.optStr("user", s.User);
  o.optStr("manufacturer", s.Manufacturer).optStr("model", s.Model).optStr("bios", s.BIOS);
  o.optStr("cpu", s.CPU);
  o.num("cores", s.Cores);
  o.raw("cpuUsage", number(s.CPUUsage));
  o.raw("memTotal", std::to_string(s.MemTotal)).raw("memFree", std::to_string(s.MemFree));
  o.raw("disks", listOrNull(s.Disks, encodeDisk));
  o.raw("net", listOrNull(s.Net, encodeNetIf));
  o.optBool("rebootPending", s.RebootPending);
  o.str("agentVersion", s.AgentVersion);
  o.optStr("programsHash", s.ProgramsHash);
  // The check drops the key altogether, where listOrNull alone would write null as it does for
  // disks and net.
  if (!s.Programs.empty()) o.raw("programs", listOrNull(s.Programs, encodeProgram));
  return o.done();
}

SortedPrograms SortPrograms(std::vector<Program> list) {
  struct Keyed {
    std::string lower;
    Program p;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  // Braced initialisers run left to right, so the name is lowered before p is moved from.
  for (auto& p : list) keyed.push_back({toLower(p.Name), std::move(p)});
  // Lower-case name, then version; the remaining fields only make the order
  // (and so the hash) the same whatever order the sources listed them in.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lower, a.p.Version, a.p.Name, a.p.Publisher, a.p.InstallDate) <
           std::tie(b.lower, b.p.Version, b.p.Name, b.p.Publisher, b.p.InstallDate);
  });

  SortedPrograms out;
  for (auto& k : keyed) {
    // Sorting on every field puts equal entries side by side, so comparing with the last kept one
    // finds all duplicates. keyed cannot serve for this, as its kept entries have been moved out.
    if (!out.programs.empty()) {
      const Program& prev = out.programs.back();
      if (prev.Name == k.p.Name && prev.Version == k.p.Version && prev.Publisher == k.p.Publisher &&
          prev.InstallDate == k.p.InstallDate)
        continue;
    }
    if (out.programs.size() == kMaxPrograms) break;
    out.programs.push_back(std::move(k.p));
  }

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const char zero = 0, lf = '\n';
  for (const auto& p : out.programs) {
    // The zero byte marks where a field ends: without it, name "ab" with version "c" would hash
    // like "a" with "bc".
    for (const std::string* f : {&p.Name, &p.Version, &p.Publisher}) {
      EVP_DigestUpdate(ctx, f->data(), f->size());
      EVP_DigestUpdate(ctx, &zero, 1);
    }
    EVP_DigestUpdate(ctx, p.InstallDate.data(), p.InstallDate.size());
    EVP_DigestUpdate(ctx, &lf, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 8 bytes make 16 digits.
  for (int i = 0; i < 8; i++) {
    out.hash += kHex[digest[i] >> 4];
    out.hash += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace zevrin::telemetry
