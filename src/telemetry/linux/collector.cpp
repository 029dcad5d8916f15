/*
 * Fills one Snapshot by calling the Linux sources in turn on the caller's thread. Results that can
 * fail pass through take, which swaps an error for an empty value, so one failed source does not
 * stop the rest. The set of sources already reported is the state shared between calls, and it has
 * its own mutex.
 */
#include "telemetry/linux/collector.h"

#include <unistd.h>

#include <mutex>
#include <set>

#include "core/log.h"
#include "telemetry/linux/sources.h"

namespace zevrin::telemetry {
namespace {

using namespace linuxsys;

std::string systemHostname() {
  char buf[256] = {0};
  // One byte is held back, so the zeroed last byte ends the string even if the name was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

class LinuxCollector : public Collector {
 public:
  explicit LinuxCollector(LinuxCollectorOptions o) : opt_(std::move(o)) {
    // Defaults are settled here, so collectTelemetry can use the clock and both functions
    // unchecked. A clock passed in is kept by pointer and must outlive the collector.
    if (opt_.clock == nullptr) opt_.clock = &systemClock();
    if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
    if (!opt_.hostname) opt_.hostname = systemHostname;
  }

  Snapshot collectTelemetry() override {
    const std::string& root = opt_.root;
    Snapshot s;
    s.Time = opt_.now();
    s.Arch = opt_.arch;
    s.AgentVersion = opt_.agentVersion;
    s.Hostname = opt_.hostname();
    s.OS = osVersion(take("operacijski sustav", osName(root)), take("jezgra", kernelRelease(root)));
    s.BootTime = take("vrijeme pokretanja", bootTime(root));
    s.User = take("korisnik", consoleUser(root));
    Dmi dmi = take("DMI", dmiInfo(root));
    s.Manufacturer = dmi.manufacturer;
    s.Model = dmi.model;
    s.BIOS = dmi.bios;
    s.CPU = take("procesor", cpuName(root));
    s.Cores = usableCores();
    // This call sleeps for cpuInterval between its two readings, so it sets the least time a
    // snapshot takes.
    s.CPUUsage = take("opterećenje procesora", cpuUsage(root, *opt_.clock, opt_.cpuInterval));
    Memory mem = take("memorija", memoryInfo(root));
    s.MemTotal = mem.total;
    s.MemFree = mem.available;
    s.Disks = take("diskovi", fixedDisks(root));
    s.Net = take("mreža", netInterfaces());
    s.RebootPending = rebootPending(root);
    SortedPrograms p = SortPrograms(take("programi", installedPrograms(root)));
    s.Programs = std::move(p.programs);
    s.ProgramsHash = std::move(p.hash);
    return s;
  }

 private:
  // The value, or an empty one with the failure logged the first time this
  // source fails.
  template <class T>
  T take(const char* source, Result<T> r) {
    if (r.ok()) return std::move(r.value());
    bool first = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // insert gives true for a name not yet in the set, so later failures of the same source are
      // silent, even after a success between them.
      first = reported_.insert(source).second;
    }
    if (first) logf("Telemetrija: %s: %s", source, r.error().text().c_str());
    return T{};
  }

  LinuxCollectorOptions opt_;
  std::mutex mu_;
  std::set<std::string> reported_;
};

}  // namespace

std::unique_ptr<Collector> newLinuxCollector(LinuxCollectorOptions opt) {
  return std::make_unique<LinuxCollector>(std::move(opt));
}

}  // namespace zevrin::telemetry
