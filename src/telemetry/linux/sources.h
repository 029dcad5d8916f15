// Where a Linux system keeps what a snapshot reports. Each source reads below
// a root folder ("/" on the running system, a fixture tree in tests) and
// returns an error when its files cannot be read, so that the collector can
// leave the field empty and say so once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "telemetry/snapshot.h"

namespace zevrin::telemetry::linuxsys {

// PRETTY_NAME of etc/os-release (else usr/lib/os-release); empty when the
// file names none.
Result<std::string> osName(const std::string& root);
// The kernel release, as uname reports it (proc/sys/kernel/osrelease).
Result<std::string> kernelRelease(const std::string& root);
// "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)": the name ("Linux" when
// unknown) and the kernel release in brackets when known.
std::string osVersion(const std::string& name, const std::string& release);

// The kernel's boot time (btime of proc/stat), truncated to the minute.
Result<TimePoint> bootTime(const std::string& root);

// The user of the active session on seat0 as systemd-logind records it
// (run/systemd/seats/seat0, run/systemd/sessions/ID); empty when nobody is
// logged on there or a greeter holds the seat.
Result<std::string> consoleUser(const std::string& root);

struct Dmi {
  std::string manufacturer;  // sys_vendor
  std::string model;         // product_name
  std::string bios;          // bios_version and bios_date
};
// From sys/class/dmi/id; a file that cannot be read leaves its part empty,
// an error only when none can be read (no DMI, as in many VMs).
Result<Dmi> dmiInfo(const std::string& root);

// "model name" of the first processor in proc/cpuinfo, white space runs
// reduced to one blank.
Result<std::string> cpuName(const std::string& root);

// Logical processors this process may run on.
int64_t usableCores();

// The first ("cpu") line of proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t total = 0;  // all states but guest time, which user time already counts
  uint64_t idle = 0;   // idle and iowait
};
Result<CpuTimes> cpuTimes(const std::string& root);
// Busy share between two readings in percent, rounded to one decimal and
// kept within 0..100; 0 when no time passed.
double busyPercent(const CpuTimes& a, const CpuTimes& b);
// Two readings d apart (clock.sleep between them).
Result<double> cpuUsage(const std::string& root, Clock& clock, Clock::duration d);

struct Memory {
  uint64_t total = 0;      // MemTotal
  uint64_t available = 0;  // MemAvailable
};
Result<Memory> memoryInfo(const std::string& root);

// Local disks from proc/self/mounts with statvfs of each mount point below
// root: file systems without a block device (proc, tmpfs, overlay, FUSE
// except fuseblk ...), network file systems and removable devices are left
// out; a device mounted more than once is reported at its first mount.
Result<std::vector<Disk>> fixedDisks(const std::string& root);

// One address of an interface as getifaddrs reports it.
struct IfAddr {
  std::string name;
  unsigned flags = 0;        // IFF_*
  int family = 0;            // AF_INET, AF_INET6 or AF_PACKET
  std::string ip;            // AF_INET and AF_INET6: the address as text
  std::vector<uint8_t> mac;  // AF_PACKET: the hardware address
};
std::vector<IfAddr> interfaceAddresses();
// Interfaces that are up and not loopback, with their addresses that are
// neither loopback nor link-local, IPv4 before IPv6; interfaces left without
// an address are dropped. In the order of their first entry.
std::vector<NetIf> selectInterfaces(const std::vector<IfAddr>& addrs);
Result<std::vector<NetIf>> netInterfaces();

// Whether run/reboot-required exists (Debian and Ubuntu's marker).
bool rebootPending(const std::string& root);

// Installed packages from dpkg's database (var/lib/dpkg/status): name,
// version, and the maintainer's name without the mail address as
// publisher. An error when the file cannot be read (no dpkg).
Result<std::vector<Program>> installedPrograms(const std::string& root);

}  // namespace zevrin::telemetry::linuxsys
