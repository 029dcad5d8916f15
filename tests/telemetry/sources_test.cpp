// The Linux sources over a fixture tree: odd and missing files, the mount
// table's filters, logind's records, dpkg's database; the interface filter
// over recorded getifaddrs entries; the collector's soft failures.
#include "telemetry/linux/sources.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "telemetry/linux/collector.h"

namespace zevrin::telemetry::linuxsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root folder built by the test.
class Fixture : public ::testing::Test {
 protected:
  // The paths start with a slash, so they are joined to root as strings; fs::path's operator/
  // would drop root and write to the real system. An existing file is overwritten, and the stream
  // closes at the end of the statement, so a source called next reads the whole text.
  void file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path, std::ios::binary) << text;
  }
  void dir(const std::string& path) { fs::create_directories(root + path); }
  // The target is stored as given and may dangle. Relative targets resolve from the link's own
  // folder, which keeps them inside the fixture tree. create_symlink throws when path already
  // exists.
  void link(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(root + path).parent_path());
    fs::create_symlink(target, root + path);
  }
  void remove(const std::string& path) { fs::remove_all(root + path); }
  testsupport::TempDir tmp{"telemetry"};
  // Must stay below tmp: members are initialized in order of declaration, and this one calls
  // tmp.path().
  std::string root = tmp.path();
};

using Sources = Fixture;

TEST_F(Sources, OsNameAndKernel) {
  // NAME comes first and must not be taken for PRETTY_NAME. In the file the inner quotes are
  // written with backslashes, which the result no longer has.
  file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"bookworm\\\"\"\n");
  file("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(*osName(root), "Debian \"bookworm\"");
  EXPECT_EQ(*kernelRelease(root), "6.1.0-18-amd64");
  EXPECT_EQ(osVersion(*osName(root), *kernelRelease(root)), "Debian \"bookworm\" (6.1.0-18-amd64)");
  // Single quotes and no quotes; usr/lib/os-release when etc has none.
  file("/etc/os-release", "PRETTY_NAME='Fedora Linux 40'\n");
  EXPECT_EQ(*osName(root), "Fedora Linux 40");
  remove("/etc/os-release");
  file("/usr/lib/os-release", "ID=arch\nPRETTY_NAME=Arch\n");
  EXPECT_EQ(*osName(root), "Arch");
  remove("/usr/lib/os-release");
  EXPECT_FALSE(osName(root).ok());
  // Either half may be empty: without a name the text falls back to Linux, without a kernel
  // release the parentheses go too.
  EXPECT_EQ(osVersion("", "6.9"), "Linux (6.9)");
  EXPECT_EQ(osVersion("Alpine", ""), "Alpine");
}

TEST_F(Sources, BootTimeToTheMinute) {
  // The seconds within the minute are cut off, not rounded: 1797625875 is 15 seconds past a full
  // minute, so 1797625860 is expected.
  file("/proc/stat", "cpu  1 2 3 4\nintr 5\nbtime 1797625875\nprocesses 9\n");
  auto t = bootTime(root);
  ASSERT_OK(t);
  EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(1797625860));
  file("/proc/stat", "cpu  1 2 3 4\n");
  EXPECT_FALSE(bootTime(root).ok());
}

TEST_F(Sources, ConsoleUserFromLogind) {
  struct Case {
    const char* what;
    const char* seat;     // nullptr: no seat file (logind not running)
    const char* session;  // nullptr: no session file
    bool ok;
    const char* user;
  };
  // A greeter's session and a seat without an active session are good results with an empty user.
  // An active session without its record, or no seat file at all, is an error.
  const Case cases[] = {
      {"user on seat0", "ACTIVE=3\nACTIVE_UID=1000\n", "USER=ana\nCLASS=user\nSEAT=seat0\n", true,
       "ana"},
      {"greeter", "ACTIVE=c1\n", "USER=Debian-gdm\nCLASS=greeter\n", true, ""},
      {"nobody active", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", nullptr, true, ""},
      {"session record gone", "ACTIVE=3\n", nullptr, false, ""},
      {"no logind", nullptr, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, session 3 of the first case would still be there for "session record gone" and
    // the lookup would succeed.
    remove("/run/systemd");
    if (c.seat != nullptr) file("/run/systemd/seats/seat0", c.seat);
    if (c.session != nullptr) {
      // Cuts the session's ID out of the seat text, whose first line has to be ACTIVE=. That
      // prefix has 7 characters: in "ACTIVE=c1\n" the line break is at 9, so 9 - 7 = 2 characters,
      // "c1", are taken.
      std::string id = std::string(c.seat).substr(7, std::string(c.seat).find('\n') - 7);
      file("/run/systemd/sessions/" + id, c.session);
    }
    auto u = consoleUser(root);
    EXPECT_EQ(u.ok(), c.ok) << u.error().text();
    if (u.ok()) {
      EXPECT_EQ(*u, c.user);
    }
  }
}

TEST_F(Sources, DmiWherePresent) {
  file("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
  // Blanks around a value are trimmed, while those inside it stay, as the one before the
  // parenthesis in bios_version shows.
  file("/sys/class/dmi/id/product_name", "  20UD0013MH \n");
  file("/sys/class/dmi/id/bios_version", "R1MET58W (1.28 )\n");
  file("/sys/class/dmi/id/bios_date", "05/10/2024\n");
  auto d = dmiInfo(root);
  ASSERT_OK(d);
  EXPECT_EQ(d->manufacturer, "LENOVO");
  EXPECT_EQ(d->model, "20UD0013MH");
  // Version and date are joined by one space. When the date is gone, further down, no trailing
  // space may remain.
  EXPECT_EQ(d->bios, "R1MET58W (1.28 ) 05/10/2024");
  // Parts that cannot be read stay empty; without any, an error (a VM).
  remove("/sys/class/dmi/id/bios_date");
  remove("/sys/class/dmi/id/sys_vendor");
  d = dmiInfo(root);
  ASSERT_OK(d);
  EXPECT_EQ(d->manufacturer, "");
  EXPECT_EQ(d->bios, "R1MET58W (1.28 )");
  remove("/sys/class/dmi");
  EXPECT_FALSE(dmiInfo(root).ok());
}

TEST_F(Sources, CpuNameAndLoad) {
  // The first model name wins, so processor 1's "other" is ignored. Runs of blanks and tabs inside
  // the name shrink to one space.
  file("/proc/cpuinfo",
       "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t:   AMD  Ryzen 7\t PRO  \n\n"
       "processor\t: 1\nmodel name\t: other\n");
  EXPECT_EQ(*cpuName(root), "AMD Ryzen 7 PRO");
  // A processor list without a model name is a good result with an empty name, not an error.
  file("/proc/cpuinfo", "processor\t: 0\nHardware\t: BCM2835\n");
  EXPECT_EQ(*cpuName(root), "");

  // user nice system idle iowait irq softirq steal guest guest_nice; guest
  // time is already in user time.
  file("/proc/stat", "cpu  100 0 50 800 50 0 0 0 77 77\ncpu0 1 1 1 1\n");
  auto t = cpuTimes(root);
  ASSERT_OK(t);
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->idle, 850u);

  struct Case {
    CpuTimes a, b;
    double busy;
  };
  // Each pair is {total, idle}, and busy is the share of the passed total that was not idle. First
  // case: 1000 passed, 250 of them idle, so 75%. The clamped case has 150 idle in 100 passed,
  // which would be -50% and becomes 0.
  const Case cases[] = {
      {{1000, 850}, {2000, 1100}, 75.0},
      {{0, 0}, {3000, 1000}, 66.7},  // 66.666 rounds up
      {{0, 0}, {3000, 2000}, 33.3},  // 33.333 rounds down
      {{0, 0}, {400, 351}, 12.3},    // 12.25 rounds half up
      {{0, 0}, {2000, 1998}, 0.1},
      {{5, 5}, {5, 5}, 0},        // no time passed
      {{10, 0}, {5, 0}, 0},       // counters went back
      {{0, 100}, {100, 250}, 0},  // iowait counted more than passed: clamped
      {{0, 0}, {100, 0}, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(busyPercent(c.a, c.b), c.busy);

  FakeClock clock;
  // Both readings see the same /proc/stat, so the total does not advance and the result is 0
  // instead of a division by zero. The fake clock's list shows that exactly one sleep of the given
  // interval lies between them.
  auto u = cpuUsage(root, clock, 1s);
  ASSERT_OK(u);
  EXPECT_EQ(*u, 0);  // the fixture does not change during the second
  EXPECT_EQ(clock.sleeps(), std::vector<Clock::duration>{1s});
}

TEST_F(Sources, Memory) {
  // MemFree is there as a decoy: available has to come from MemAvailable. The kernel's kB are
  // units of 1024 bytes, hence the factor below.
  file("/proc/meminfo",
       "MemTotal:       32674352 kB\nMemFree:          100 kB\n"
       "MemAvailable:   18014256 kB\nBuffers:  1 kB\n");
  auto m = memoryInfo(root);
  ASSERT_OK(m);
  EXPECT_EQ(m->total, 32674352ull * 1024);
  EXPECT_EQ(m->available, 18014256ull * 1024);
  // A file that can be read but holds none of the expected fields is an error, not zero bytes of
  // memory.
  file("/proc/meminfo", "garbage\n");
  EXPECT_FALSE(memoryInfo(root).ok());
}

TEST_F(Sources, FixedDisksLeaveOutPseudoNetworkRemovableAndRepeatedMounts) {
  // nodev marks types that need no block device, which sets tmpfs, proc and nfs4 apart from ext4
  // and btrfs. zfs is marked nodev too, yet its mount is expected in the result, so the mark alone
  // cannot decide.
  file("/proc/filesystems",
       "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\tvfat\n\tsquashfs\nnodev\tnfs4\n"
       "nodev\tfuse\n\tfuseblk\nnodev\toverlay\nnodev\tzfs\n\tbtrfs\n");
  // Block devices: sda (fixed) with two partitions, sdb (removable) with
  // one, a device-mapper volume, a loop device.
  file("/sys/devices/sda/removable", "0\n");
  // A partition's folder has no removable file of its own; the flag is in the parent disk's
  // folder. The links in /sys/class/block lead there, so sdb1 is found to be removable through
  // sdb.
  file("/sys/devices/sda/sda1/partition", "1\n");
  file("/sys/devices/sda/sda2/partition", "2\n");
  file("/sys/devices/sdb/removable", "1\n");
  file("/sys/devices/sdb/sdb1/partition", "1\n");
  file("/sys/class/block/dm-0/removable", "0\n");
  link("../../devices/sda/sda1", "/sys/class/block/sda1");
  link("../../devices/sda/sda2", "/sys/class/block/sda2");
  link("../../devices/sdb/sdb1", "/sys/class/block/sdb1");
  // Empty files take the place of device nodes, so that the links below them resolve to something
  // that exists.
  for (const char* d : {"/dev/sda1", "/dev/sda2", "/dev/sdb1", "/dev/dm-0", "/dev/loop3"})
    file(d, "");
  // The mount table names the volume by its mapper path, while its sysfs folder is dm-0; only the
  // resolved link joins the two.
  link("../dm-0", "/dev/mapper/vg-data");
  // The link's name holds a literal \x20 in place of the blank, and the label is expected decoded,
  // as "Podaci D". The link belongs to a mount when both resolve to the same device, here sda2.
  link("../../sda2", "/dev/disk/by-label/Podaci\\x20D");
  link("../../sda1", "/dev/disk/by-uuid/1234-abcd");
  // The mount points have to exist because sizes are read from them. /mnt/gone is not created, so
  // its mount is left out without failing the whole list.
  for (const char* d : {"/", "/home x", "/media/usb", "/srv", "/run", "/proc", "/mnt/nfs",
                        "/snap/core/1", "/mnt/sshfs", "/mnt/win", "/var/lib/bind", "/tank"})
    dir(d);
  // The root line names its device by UUID and has to resolve to sda1. \040 is the table's octal
  // form of a blank. sda2 is mounted twice, and only its first mount, "/home x", is reported.
  file("/proc/self/mounts",
       "/dev/disk/by-uuid/1234-abcd / ext4 rw,relatime 0 0\n"
       "proc /proc proc rw 0 0\n"
       "tmpfs /run tmpfs rw 0 0\n"
       "/dev/sda2 /home\\040x ext4 rw 0 0\n"
       "/dev/sdb1 /media/usb vfat rw 0 0\n"
       "srv:/export /mnt/nfs nfs4 rw 0 0\n"
       "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
       "user@host: /mnt/sshfs fuse.sshfs rw 0 0\n"
       "/dev/mapper/vg-data /srv btrfs rw 0 0\n"
       "/dev/sda2 /var/lib/bind ext4 rw 0 0\n"
       "tank/data /tank zfs rw 0 0\n"
       "/dev/sdc1 /mnt/gone ext4 rw 0 0\n");  // its mount point is missing here

  auto disks = fixedDisks(root);
  ASSERT_OK(disks);
  // All the mount points are plain folders in the temporary tree, on one file system, so root's
  // own total is the right one for each disk. Free space can change between two calls and is
  // therefore only checked against the total.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
  std::vector<std::string> got;
  for (const auto& d : *disks) {
    got.push_back(d.Mount + "|" + d.Label + "|" + d.FS);
    EXPECT_EQ(d.Total, static_cast<uint64_t>(st.f_blocks) * st.f_frsize) << d.Mount;
    EXPECT_GT(d.Total, 0u);
    EXPECT_LE(d.Free, d.Total);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/||ext4", "/home x|Podaci D|ext4", "/srv||btrfs",
                                           "/tank||zfs"}));
  remove("/proc/self/mounts");
  EXPECT_FALSE(fixedDisks(root).ok());
}

TEST_F(Sources, RebootPendingMarker) {
  EXPECT_FALSE(rebootPending(root));
  file("/run/reboot-required", "*** System restart required ***\n");
  EXPECT_TRUE(rebootPending(root));
}

TEST_F(Sources, InstalledProgramsFromDpkg) {
  // The last word of Status decides: installed and triggers-pending count, config-files and
  // half-installed do not, and hold in front changes nothing. Lines that start with a blank
  // continue the field above, so the indented Version must not replace bash's. The doubled blank
  // line makes no empty program, and the last record counts without a closing line break.
  file("/var/lib/dpkg/status",
       "Package: bash\nEssential: yes\nStatus: install ok installed\nPriority: required\n"
       "Maintainer: Matthias Klose <doko@debian.org>\nArchitecture: amd64\n"
       "Version: 5.2.15-2+b2\nDescription: GNU Bourne Again SHell\n Bash is an sh-compatible\n"
       " .\n Version: not a field\n\n"
       "Package: libc6\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n"
       "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\nVersion: 2.36-9\n\n"
       "Package: libc6\nStatus: install ok installed\nArchitecture: i386\nMulti-Arch: same\n"
       "Maintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\nVersion: 2.36-9\n\n"
       "Package: oldpkg\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
       "Package: halfway\nStatus: install reinstreq half-installed\nVersion: 2\n\n"
       "Package: man-db\nStatus: install ok triggers-pending\nVersion: 2.11.2-2\n"
       "Maintainer: nobody-in-particular\n\n\n"
       "Package: zevrin-agent\nStatus: hold ok installed\nVersion: 0.6.6");
  auto p = installedPrograms(root);
  ASSERT_OK(p);
  std::vector<std::string> got;
  for (const auto& x : *p) got.push_back(x.Name + "|" + x.Version + "|" + x.Publisher);
  // The publisher is the maintainer without the address in angle brackets; a maintainer without
  // one stays whole, and a record without the field gives an empty publisher.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "bash|5.2.15-2+b2|Matthias Klose", "libc6|2.36-9|GNU Libc Maintainers",
                     "libc6|2.36-9|GNU Libc Maintainers", "man-db|2.11.2-2|nobody-in-particular",
                     "zevrin-agent|0.6.6|"}));
  // Both architectures of libc6 are one program.
  EXPECT_EQ(SortPrograms(*p).programs.size(), 4u);
  remove("/var/lib/dpkg");
  EXPECT_FALSE(installedPrograms(root).ok());
}

// ---- network interfaces over recorded entries ----

IfAddr packet(const char* name, unsigned flags, std::vector<uint8_t> mac) {
  IfAddr a;
  a.name = name;
  a.flags = flags;
  a.family = AF_PACKET;
  a.mac = std::move(mac);
  return a;
}

IfAddr ip(const char* name, unsigned flags, const char* text) {
  IfAddr a;
  a.name = name;
  a.flags = flags;
  // A colon occurs in every IPv6 text and in no IPv4 text, so it is enough to choose the family.
  a.family = std::string(text).find(':') == std::string::npos ? AF_INET : AF_INET6;
  a.ip = text;
  return a;
}

TEST(Interfaces, UpNonLoopbackWithRoutableAddressesIPv4First) {
  const unsigned up = IFF_UP | IFF_RUNNING, lo = IFF_UP | IFF_LOOPBACK;
  std::vector<IfAddr> in = {
      packet("lo", lo, {0, 0, 0, 0, 0, 0}),
      packet("enp1s0", up, {0x8c, 0x16, 0x45, 0x0a, 0xbb, 0x01}),
      packet("wlan0", IFF_BROADCAST, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),  // down
      packet("virbr0", up, {2, 0, 0, 0, 0, 1}),
      ip("lo", lo, "127.0.0.1"),
      ip("enp1s0", up, "2001:db8::20"),
      ip("enp1s0", up, "fe80::8e16:45ff:fe0a:bb01"),
      ip("enp1s0", up, "192.168.1.20"),
      ip("enp1s0:1", up, "192.168.1.21"),  // an address label
      ip("wlan0", IFF_BROADCAST, "10.0.0.5"),
      ip("virbr0", up, "169.254.10.1"),             // only link-local: left out
      ip("wg0", up | IFF_POINTOPOINT, "10.8.0.2"),  // no hardware address
      ip("lo", lo, "::1"),
  };
  // Five addresses belong to enp1s0 or its label enp1s0:1, less the link-local fe80 one. lo drops
  // out by its loopback flag, wlan0 for want of IFF_UP, and virbr0 because no address is left
  // after the filter.
  auto out = selectInterfaces(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "enp1s0");
  EXPECT_EQ(out[0].MAC, "8c:16:45:0a:bb:01");
  // The IPv6 address was recorded first but comes last; within IPv4 the recorded order stays.
  EXPECT_EQ(out[0].IPs, (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "2001:db8::20"}));
  EXPECT_EQ(out[1].Name, "wg0");
  EXPECT_EQ(out[1].MAC, "");
  EXPECT_EQ(out[1].IPs, std::vector<std::string>{"10.8.0.2"});
}

// ---- the collector ----

using Collect = Fixture;

TEST_F(Collect, ASourceThatFailsLeavesItsFieldEmptyAndIsLoggedOnce) {
  // Only some of the system is there: no DMI, no logind, no dpkg, no mounts.
  file("/etc/os-release", "PRETTY_NAME=\"Test OS\"\n");
  file("/proc/sys/kernel/osrelease", "9.9.9\n");
  file("/proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\nbtime 1797625875\n");
  file("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
  file("/proc/cpuinfo", "model name\t: Test CPU\n");
  // The marker is empty here: that it exists is enough for a pending reboot, whatever its text.
  file("/run/reboot-required", "");
  testsupport::LogCapture log;

  FakeClock clock;
  LinuxCollectorOptions o;
  o.root = root;
  o.agentVersion = "0.6.6";
  o.arch = "amd64";
  o.clock = &clock;
  o.now = [] { return TimePoint(std::chrono::seconds(1797625875)); };
  o.hostname = [] { return "ured-3"; };
  auto c = newLinuxCollector(o);
  Snapshot s = c->collectTelemetry();
  // The same sources fail again in the second snapshot; the log below must still hold each of them
  // once.
  Snapshot again = c->collectTelemetry();

  EXPECT_EQ(s.Hostname, "ured-3");
  EXPECT_EQ(s.OS, "Test OS (9.9.9)");
  EXPECT_EQ(s.Arch, "amd64");
  EXPECT_EQ(s.AgentVersion, "0.6.6");
  EXPECT_EQ(s.BootTime.time_since_epoch(), std::chrono::seconds(1797625860));
  EXPECT_EQ(s.User, "");
  EXPECT_EQ(s.Manufacturer + s.Model + s.BIOS, "");
  EXPECT_EQ(s.CPU, "Test CPU");
  EXPECT_GT(s.Cores, 0);
  EXPECT_EQ(s.MemTotal, 1024000u);
  EXPECT_EQ(s.MemFree, 512000u);
  EXPECT_TRUE(s.Disks.empty());
  EXPECT_TRUE(s.RebootPending);
  EXPECT_TRUE(s.Programs.empty());
  // An empty program list still has a hash, so the field is not blank when dpkg's database cannot
  // be read.
  EXPECT_EQ(s.ProgramsHash, "e3b0c44298fc1c14");
  // Each snapshot samples the CPU load over one second of its own.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{1s, 1s}));

  // Each failing source once, with its cause, over both snapshots.
  auto lines = log.messages();
  std::vector<std::string> sources;
  // "Telemetrija: " is 13 characters long, so the search starts behind the prefix's own colon and
  // the cut falls at the next one: "Telemetrija: programi: open ..." becomes "Telemetrija:
  // programi".
  for (const auto& l : lines) sources.push_back(l.substr(0, l.find(": ", 13)));
  EXPECT_EQ(sources, (std::vector<std::string>{"Telemetrija: korisnik", "Telemetrija: DMI",
                                               "Telemetrija: diskovi", "Telemetrija: programi"}))
      << log.text();
  EXPECT_EQ(lines.back(), "Telemetrija: programi: open " + root +
                              "/var/lib/dpkg/status: No such file or directory");
  EXPECT_EQ(again.OS, s.OS);
}

}  // namespace
}  // namespace zevrin::telemetry::linuxsys
