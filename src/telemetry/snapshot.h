// The inventory snapshot that an installed agent reports to the server, its
// JSON form, and the sorting, capping and hashing of the program list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zevrin::telemetry {

using TimePoint = std::chrono::system_clock::time_point;

struct Disk {
  std::string Mount;  // where the file system is mounted
  std::string Label;  // optional
  std::string FS;     // optional: file system type such as ext4
  uint64_t Total = 0;
  uint64_t Free = 0;  // all free space, also what only root may use
};

struct NetIf {
  std::string Name;
  std::string MAC;               // optional: aa:bb:cc:dd:ee:ff
  std::vector<std::string> IPs;  // never empty; IPv4 first
};

struct Program {
  std::string Name;
  std::string Version;      // optional
  std::string Publisher;    // optional
  std::string InstallDate;  // optional
};

struct Snapshot {
  TimePoint Time{};
  std::string Hostname;
  std::string OS;
  std::string Arch;
  TimePoint BootTime{};  // zero when unknown (left out)
  std::string User;
  std::string Manufacturer;
  std::string Model;
  std::string BIOS;
  std::string CPU;
  int64_t Cores = 0;
  double CPUUsage = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  std::vector<Disk> Disks;  // null when empty
  std::vector<NetIf> Net;   // null when empty
  bool RebootPending = false;
  std::string AgentVersion;
  std::string ProgramsHash;
  std::vector<Program> Programs;
};

// The snapshot as the "data" of a "telemetry" message: keys in field order,
// optional ones left out when empty, times as RFC 3339 with fractions.
std::string encodeSnapshot(const Snapshot& s);
std::string encodeDisk(const Disk& d);
std::string encodeNetIf(const NetIf& n);
std::string encodeProgram(const Program& p);

// At most this many programs are reported.
inline constexpr size_t kMaxPrograms = 3000;

struct SortedPrograms {
  std::vector<Program> programs;
  std::string hash;  // 16 lower-case hex digits
};

// Sorts by name without regard to case, then by version (byte order); drops
// entries equal in all four fields to the one before; keeps the first
// kMaxPrograms; hashes the kept list with SHA-256 (name, 0, version, 0,
// publisher, 0, install date, line feed for each) and returns the first 8
// bytes of the digest as hex.
SortedPrograms SortPrograms(std::vector<Program> list);

}  // namespace zevrin::telemetry
