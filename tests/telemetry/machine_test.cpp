// A snapshot of this machine, in a network namespace of its own with known
// interfaces, checked field by field against what the system's own tools
// say (ip, dpkg-query, nproc, lscpu, stat, findmnt, lsblk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/process.h"
#include "core/strings.h"
#include "support/expect_ok.h"
#include "telemetry/linux/collector.h"
#include "telemetry/linux/sources.h"

namespace zevrin::telemetry {
namespace {

using nlohmann::ordered_json;

// Output of a shell command; fails the test when it does not succeed.
std::string sh(const std::string& command) {
  auto r = runCaptured({"/bin/sh", "-c", command}, {std::chrono::seconds(60), {}});
  EXPECT_OK(r);
  // Without a result there is no output to read, so the caller goes on with empty text after the
  // recorded failure.
  if (!r.ok()) return "";
  EXPECT_EQ(r->exitCode, 0) << command << "\n" << r->output;
  return r->output;
}

// Splits at line feeds. A final line feed adds no extra entry, so "a\nb\n" gives a and b, while an
// empty line in the middle is kept as an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The "|| true" lets a missing or unreadable file count as empty text instead of failing the exit
// code check in sh.
std::string fileText(const std::string& path) {
  auto r = sh("cat " + path + " 2>/dev/null || true");
  return trimSpace(r);
}

// The tests share one snapshot, taken once for the suite, and just read it. Setup must not run
// twice in the same namespace: adding an address or a link that already exists makes ip fail.
class Machine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The namespace of tools/netns-run has zt0 (10.77.0.1) and zt1
    // (10.77.0.2). Add an IPv6 and a link-local address, and an interface
    // that is down.
    sh("ip addr add fd00:77::1/64 dev zt0 nodad && ip addr add 169.254.3.3/16 dev zt1 && "
       "ip link add zdown type veth peer name zdown1 && ip addr add 10.99.0.1/24 dev zdown");
    // Version and architecture are handed in here, and the tests expect these same literals back.
    LinuxCollectorOptions o;
    o.agentVersion = "0.6.6";
    o.arch = "amd64";
    snapshot = new Snapshot(newLinuxCollector(o)->collectTelemetry());
    // ordered_json keeps the keys in the order they were written, which the key order test depends
    // on.
    encoded = new ordered_json(ordered_json::parse(encodeSnapshot(*snapshot)));
  }
  static void TearDownTestSuite() {
    delete snapshot;
    delete encoded;
  }
  static Snapshot* snapshot;
  static ordered_json* encoded;
};

Snapshot* Machine::snapshot = nullptr;
ordered_json* Machine::encoded = nullptr;

// Builds the expected key list from what this machine has, since several keys depend on its
// firmware files, user and reboot marker. Comparing vectors checks order as well as presence.
TEST_F(Machine, KeysInOrderWithTheEmptyOnesLeftOut) {
  const ordered_json& j = *encoded;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  bool dmi = std::filesystem::exists("/sys/class/dmi/id/sys_vendor");
  std::vector<std::string> want = {"time", "hostname", "os", "arch", "bootTime"};
  // Taken from the snapshot itself, so this checks where the key stands and not whether the user
  // is right.
  if (!snapshot->User.empty()) want.push_back("user");
  if (dmi && !fileText("/sys/class/dmi/id/sys_vendor").empty()) want.push_back("manufacturer");
  if (dmi && !fileText("/sys/class/dmi/id/product_name").empty()) want.push_back("model");
  if (dmi) want.push_back("bios");
  for (const char* k : {"cpu", "cores", "cpuUsage", "memTotal", "memFree", "disks", "net"})
    want.push_back(k);
  if (access("/run/reboot-required", F_OK) == 0) want.push_back("rebootPending");
  for (const char* k : {"agentVersion", "programsHash", "programs"}) want.push_back(k);
  EXPECT_EQ(keys, want) << j.dump();
}

TEST_F(Machine, SystemFields) {
  const ordered_json& j = *encoded;
  EXPECT_EQ(j["hostname"], trimSpace(sh("hostname")));
  std::string pretty = sh(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  EXPECT_EQ(j["os"], pretty + " (" + trimSpace(sh("uname -r")) + ")");
  EXPECT_EQ(j["arch"], "amd64");
  EXPECT_EQ(j["agentVersion"], "0.6.6");

  // Boot time: to the minute, and within a minute or two of now - uptime.
  double uptime = std::stod(sh("cut -d' ' -f1 /proc/uptime"));
  auto boot = snapshot->BootTime.time_since_epoch();
  // A whole minute since the epoch leaves no remainder when divided by 60.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(boot).count() % 60, 0);
  double expect =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      uptime;
  // Rounding to the minute can shift the value by up to 60 s; the rest of the limit leaves room
  // for small differences between the clocks.
  EXPECT_LT(std::fabs(std::chrono::duration<double>(boot).count() - expect), 120);

  // The console user only where logind keeps a seat.
  if (access("/run/systemd/seats/seat0", F_OK) != 0) {
    EXPECT_FALSE(j.contains("user"));
  }

  if (std::filesystem::exists("/sys/class/dmi/id")) {
    // The default "" makes a key that was left out equal to an empty or missing file.
    EXPECT_EQ(j.value("manufacturer", ""), fileText("/sys/class/dmi/id/sys_vendor"));
    EXPECT_EQ(j.value("model", ""), fileText("/sys/class/dmi/id/product_name"));
    // Trimming the joined text removes the blank that remains when version or date is empty.
    EXPECT_EQ(j.value("bios", ""), trimSpace(fileText("/sys/class/dmi/id/bios_version") + " " +
                                             fileText("/sys/class/dmi/id/bios_date")));
  } else {
    EXPECT_FALSE(j.contains("manufacturer") || j.contains("model") || j.contains("bios"));
  }

  auto cpu = ordered_json::parse(sh("lscpu -J"));
  std::string model;
  for (const auto& f : cpu["lscpu"])
    if (f["field"] == "Model name:") model = f["data"];
  // Splitting and joining again reduces runs of blanks in the model name to single ones.
  EXPECT_EQ(j["cpu"], join(splitFields(model), " "));
  EXPECT_EQ(j["cores"], std::stoll(sh("nproc")));
  double usage = j["cpuUsage"];
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  // Checks for at most one decimal: 12.3 * 10 is 123, a whole number, but 12.34 * 10 is 123.4 and
  // would differ from its rounded 123.
  EXPECT_DOUBLE_EQ(usage * 10, std::round(usage * 10));

  // free -b reads /proc/meminfo too: the total is exact, the available
  // memory moves while the test runs.
  auto mem = splitFields(lines(sh("free -b"))[1]);  // Mem: total used free shared cache avail
  EXPECT_EQ(j["memTotal"], std::stoull(mem[1]));
  double avail = std::stod(mem[6]), got = j["memFree"];
  // The two readings are taken at different moments, so they may differ by up to a tenth of the
  // total memory.
  EXPECT_LT(std::fabs(avail - got), 0.1 * std::stod(mem[1])) << avail << " vs " << got;

  EXPECT_EQ(j.value("rebootPending", false), access("/run/reboot-required", F_OK) == 0);
}

// The final comparison covers order too, so the snapshot has to list the disks in findmnt's order.
TEST_F(Machine, DisksAreTheLocalBlockDevicesMounts) {
  // What the system's tools list: mounts of block devices that lsblk knows
  // as not removable and that are no loop or RAM devices, first mount each.
  std::vector<std::string> want;
  std::set<std::string> sources;
  for (const auto& l : lines(sh("findmnt -rn -o SOURCE,TARGET,FSTYPE"))) {
    auto f = splitFields(l);
    // Sources outside /dev/, such as proc or tmpfs, have no block device behind them.
    if (f.size() < 3 || !startsWith(f[0], "/dev/")) continue;
    // Resolving links gives one device a single name, so that a /dev/mapper entry and its target
    // count as the same disk.
    std::string dev = trimSpace(sh("readlink -f " + f[0]));
    if (startsWith(dev, "/dev/loop") || startsWith(dev, "/dev/ram") || startsWith(dev, "/dev/zram"))
      continue;
    // RM is 1 for removable devices. When lsblk fails, the echoed 0 lets the device count as not
    // removable.
    if (trimSpace(sh("lsblk -dno RM " + dev + " 2>/dev/null || echo 0")) == "1") continue;
    // insert reports false for a device already seen, which keeps the first mount and drops later
    // ones.
    if (!sources.insert(dev).second) continue;
    want.push_back(f[1] + " " + f[2]);
  }
  std::vector<std::string> got;
  for (const auto& d : (*encoded)["disks"]) {
    std::string mount = d["mount"];
    got.push_back(mount + " " + std::string(d["fs"]));
    // stat -f: total blocks, fundamental block size, free blocks.
    auto st = splitFields(sh("stat -f -c '%b %S %f' '" + mount + "'"));
    // Total bytes are blocks times block size: 1000 blocks of 4096 give 4096000.
    EXPECT_EQ(d["total"], std::stoull(st[0]) * std::stoull(st[1])) << mount;
    double freeNow = std::stod(st[2]) * std::stod(st[1]), free = d["free"];
    // Free space can change between the snapshot and stat, hence the slack of 1e9 bytes.
    EXPECT_LT(std::fabs(freeNow - free), 1e9) << mount;
  }
  EXPECT_EQ(got, want);
  // Two empty lists would compare equal, so this makes sure that something was checked.
  EXPECT_FALSE(want.empty());
}

TEST_F(Machine, NetworkInterfacesAsIpReportsThem) {
  auto links = ordered_json::parse(sh("ip -j addr show"));
  // Keyed by interface name, so the order of the interfaces does not matter, while the order of
  // addresses within each one does.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> want;
  for (const auto& l : links) {
    auto flags = l["flags"];
    bool up = std::find(flags.begin(), flags.end(), "UP") != flags.end();
    bool loop = std::find(flags.begin(), flags.end(), "LOOPBACK") != flags.end();
    if (!up || loop) continue;
    std::vector<std::string> v4, v6;
    for (const auto& a : l["addr_info"]) {
      std::string ip = a["local"];
      if (a["family"] == "inet" && !startsWith(ip, "127.") && !startsWith(ip, "169.254."))
        v4.push_back(ip);
      if (a["family"] == "inet6" && ip != "::1" && !startsWith(ip, "fe80:")) v6.push_back(ip);
    }
    // An interface with no address left after the filter is not expected in the snapshot.
    if (v4.empty() && v6.empty()) continue;
    // IPv4 addresses come before IPv6 ones, whatever order ip lists them in.
    v4.insert(v4.end(), v6.begin(), v6.end());
    want[l["ifname"]] = {l.value("address", ""), v4};
  }
  ASSERT_TRUE(want.count("zt0")) << links.dump();
  EXPECT_EQ(want["zt0"].second, (std::vector<std::string>{"10.77.0.1", "fd00:77::1"}));
  EXPECT_FALSE(want.count("zdown"));

  std::map<std::string, std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& n : (*encoded)["net"]) {
    got[n["name"]] = {n.value("mac", ""), n["ips"].get<std::vector<std::string>>()};
  }
  EXPECT_EQ(got, want);
}

// Reads dpkg's own list and passes it through SortPrograms, so order, cap and hash come from that
// function and the test compares the package data fed into it.
TEST_F(Machine, ProgramsAreDpkgsInstalledPackages) {
  std::vector<Program> want;
  for (const auto& l :
       lines(sh("dpkg-query -W "
                "-f='${db:Status-Status}\\t${Package}\\t${Version}\\t${Maintainer}\\n'"))) {
    std::vector<std::string> f;
    size_t start = 0;
    // Splitting by hand at each tab keeps empty fields: a line ending in a tab still yields a
    // last, empty maintainer, as the count of four requires.
    for (;;) {
      size_t tab = l.find('\t', start);
      f.push_back(l.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    ASSERT_EQ(f.size(), 4u) << l;
    // Packages waiting for triggers are unpacked and configured, so they count as installed; one
    // removed with its config files left behind does not.
    if (f[0] != "installed" && f[0] != "triggers-pending" && f[0] != "triggers-awaited") continue;
    // The publisher is the maintainer's name without the mail address: the text before '<', or the
    // whole field when there is none.
    want.push_back({f[1], f[2], trimSpace(f[3].substr(0, f[3].find('<'))), ""});
  }
  ASSERT_FALSE(want.empty());
  SortedPrograms w = SortPrograms(want);
  EXPECT_EQ((*encoded)["programsHash"], w.hash);
  const auto& progs = (*encoded)["programs"];
  // Stops the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(progs.size(), w.programs.size());
  for (size_t i = 0; i < progs.size(); i++) {
    EXPECT_EQ(progs[i]["name"], w.programs[i].Name);
    EXPECT_EQ(progs[i].value("version", ""), w.programs[i].Version);
    EXPECT_EQ(progs[i].value("publisher", ""), w.programs[i].Publisher);
    // The entries built above have an empty date, so the key must be absent rather than empty.
    EXPECT_FALSE(progs[i].contains("installDate"));
  }
}

}  // namespace
}  // namespace zevrin::telemetry
