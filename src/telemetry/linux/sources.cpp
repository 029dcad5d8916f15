/*
 * Reads facts about a Linux computer from proc, sysfs, systemd's run files, the dpkg database and
 * a few system calls. The readers that take a root put it in front of their paths, so a fixture
 * tree can stand in for the real system; usableCores and the interface functions ask the running
 * kernel instead. Most readers load a whole file, cut it into lines and pick out fields by prefix
 * or key. A file that cannot be read comes back as an error, while a missing optional entry mostly
 * gives an empty value. Nothing is cached between calls.
 */
#include "telemetry/linux/sources.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "core/files.h"
#include "core/strings.h"

namespace zevrin::telemetry::linuxsys {
namespace {

namespace fs = std::filesystem;

// root joined with an absolute path.
std::string under(const std::string& root, std::string_view path) {
  // Trailing slashes of root are dropped, as path brings its own: "/tmp/fix/" and "/proc/stat"
  // give "/tmp/fix/proc/stat".
  if (root.empty() || root == "/") return std::string(path);
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

Result<std::string> readText(const std::string& root, std::string_view path) {
  return readFile(under(root, path));
}

// The views point into text, which has to outlive them. Blank lines are kept, as installedPrograms
// needs them as separators, but a final line feed adds no line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A decimal number at the start of s; false when there is none.
bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  uint64_t v = 0;
  for (char c : s) {
    // Stops at the first other character, so "16384 kB" gives 16384 and the callers need not cut
    // off the unit.
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// A value of os-release: quotes removed, shell escapes resolved.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    bool dq = v.front() == '"';
    v = v.substr(1, v.size() - 2);
    // Single quotes know no escapes, so their content is taken as it stands.
    if (!dq) return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        char n = v[i + 1];
        // Inside double quotes a backslash is dropped before these four characters alone; before
        // another one, both stay.
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out += n;
          i++;
          continue;
        }
      }
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Mount table fields escape blanks, tabs, line feeds and backslashes as \ooo.
std::string unescapeMount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // \040 is 0 * 64 + 4 * 8 + 0 = 32, a blank. Without this a mount point with a blank in its
      // name would not be found by statvfs.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// udev writes unusual characters of labels in by-label names as \xHH.
std::string unescapeUdev(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      // \x20 becomes a blank. Both digits were checked above, so stoi has a valid number to read.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Network file systems: never local disks, whatever their device.
const std::set<std::string>& networkTypes() {
  static const std::set<std::string> t = {
      "nfs",       "nfs4",       "cifs",           "smb3",      "smbfs",       "ncpfs",      "ceph",
      "glusterfs", "afs",        "coda",           "9p",        "davfs",       "lustre",     "gfs2",
      "ocfs2",     "fuse.sshfs", "fuse.glusterfs", "fuse.s3fs", "fuse.rclone", "fuse.davfs2"};
  return t;
}

// File system types without a backing block device, from proc/filesystems
// ("nodev" marks them). ZFS is listed so but lives on local disks.
Result<std::set<std::string>> nodevTypes(const std::string& root) {
  auto text = readText(root, "/proc/filesystems");
  if (!text.ok()) return text.error();
  std::set<std::string> out;
  for (auto l : lines(*text)) {
    auto f = splitFields(l);
    // "nodev tmpfs" gives two fields; a type that needs a block device stands alone on its line
    // and is passed over.
    if (f.size() == 2 && f[0] == "nodev" && f[1] != "zfs") out.insert(f[1]);
  }
  return out;
}

// The sysfs block folder of a device path, resolved through symbolic links
// (/dev/disk/by-uuid/..., /dev/mapper/...). Empty when it is no block device.
std::string blockName(const std::string& root, const std::string& device) {
  if (!startsWith(device, "/dev/")) return "";
  std::error_code ec;
  fs::path real = fs::canonical(under(root, device), ec);
  // If the path cannot be resolved, its last part serves as the name: /dev/sda1 gives "sda1".
  std::string name = ec ? fs::path(device).filename().string() : real.filename().string();
  return name;
}

// Whether sysfs marks the device, or the disk a partition belongs to, as
// removable (USB sticks, card readers, optical drives).
bool removable(const std::string& root, const std::string& block) {
  std::string dir = under(root, "/sys/class/block/" + block);
  auto flag = readFile(dir + "/removable");
  if (!flag.ok()) {
    std::error_code ec;
    // A partition has no removable file of its own. Its class entry is a link that resolves to a
    // folder inside the disk's, such as .../sdb/sdb1, so the parent of the resolved path holds the
    // flag. Whatever cannot be read counts as not removable.
    if (!fs::exists(dir + "/partition", ec)) return false;
    fs::path disk = fs::canonical(dir, ec).parent_path();
    if (ec) return false;
    flag = readFile((disk / "removable").string());
    if (!flag.ok()) return false;
  }
  return trimSpace(*flag) == "1";
}

// RAM disks and loop-mounted images are not disks of the computer.
bool virtualBlock(const std::string& block) {
  return startsWith(block, "loop") || startsWith(block, "ram") || startsWith(block, "zram");
}

// Labels by resolved device path, from dev/disk/by-label.
std::map<std::string, std::string> labels(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop then does not run and the
  // map stays empty.
  for (fs::directory_iterator it(under(root, "/dev/disk/by-label"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    fs::path target = fs::canonical(it->path(), e2);
    // Keyed by the resolved path, the same form that fixedDisks looks up. emplace keeps the first
    // label if two links lead to one device.
    if (!e2) out.emplace(target.string(), unescapeUdev(it->path().filename().string()));
  }
  return out;
}

bool isLoopbackOrLinkLocal(int family, const std::string& ip) {
  if (family == AF_INET) {
    in_addr a{};
    // Text that does not parse is treated like a loopback address, so selectInterfaces drops it.
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return true;
    // In host byte order the first octet is in the top 8 bits, which the shifts below rely on.
    uint32_t h = ntohl(a.s_addr);
    return (h >> 24) == 127 || (h >> 16) == 0xa9fe;  // 127/8, 169.254/16
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, ip.c_str(), &a) != 1) return true;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    // A mapped address carries its IPv4 octets in bytes 12 to 15, so the IPv4 rules are applied to
    // the first two of them.
    uint8_t b0 = a.s6_addr[12], b1 = a.s6_addr[13];
    return b0 == 127 || (b0 == 169 && b1 == 254);
  }
  return false;
}

std::string macText(const std::vector<uint8_t>& mac) {
  std::string out;
  for (uint8_t b : mac) {
    if (!out.empty()) out += ':';
    out += sprintf("%02x", b);
  }
  return out;
}

}  // namespace

Result<std::string> osName(const std::string& root) {
  auto text = readText(root, "/etc/os-release");
  if (!text.ok()) {
    auto alt = readText(root, "/usr/lib/os-release");
    // With both files unreadable, the error of the first path is the one reported.
    if (!alt.ok()) return text.error();
    text = alt;
  }
  for (auto l : lines(*text)) {
    // 12 is the length of "PRETTY_NAME=". The inner trim comes before unquote, as a trailing blank
    // would hide the closing quote. Without such a line the result is empty and osVersion falls
    // back to "Linux".
    if (startsWith(l, "PRETTY_NAME=")) return trimSpace(unquote(trimSpace(l.substr(12))));
  }
  return std::string();
}

Result<std::string> kernelRelease(const std::string& root) {
  auto text = readText(root, "/proc/sys/kernel/osrelease");
  if (!text.ok()) return text.error();
  return trimSpace(*text);
}

std::string osVersion(const std::string& name, const std::string& release) {
  std::string n = name.empty() ? "Linux" : name;
  return release.empty() ? n : n + " (" + release + ")";
}

Result<TimePoint> bootTime(const std::string& root) {
  auto text = readText(root, "/proc/stat");
  if (!text.ok()) return text.error();
  for (auto l : lines(*text)) {
    if (!startsWith(l, "btime ")) continue;
    uint64_t s = 0;
    // A value that is no number, or is zero, ends the search and leads to the error below.
    if (!parseU64(trimSpace(l.substr(6)), s) || s == 0) break;
    // Rounded down to the full minute, 125 to 120 for instance, so small shifts of btime within a
    // minute do not change the result.
    s -= s % 60;
    return TimePoint(std::chrono::seconds(s));
  }
  return Error::make("/proc/stat: nema vremena pokretanja (btime)");
}

Result<std::string> consoleUser(const std::string& root) {
  auto seat = readText(root, "/run/systemd/seats/seat0");
  if (!seat.ok()) return seat.error();
  std::string session;
  for (auto l : lines(*seat)) {
    // The equals sign is part of the prefix, so a key that merely begins with ACTIVE, such as
    // ACTIVE_UID, does not match.
    if (startsWith(l, "ACTIVE=")) session = trimSpace(l.substr(7));
  }
  // No active session is a normal state and gives an empty user, not an error. The name becomes
  // part of a path, so one with a slash is treated the same way.
  if (session.empty() || session.find('/') != std::string::npos) return std::string();
  auto info = readText(root, "/run/systemd/sessions/" + session);
  if (!info.ok()) return info.error();
  std::string user, cls;
  for (auto l : lines(*info)) {
    if (startsWith(l, "USER=")) user = trimSpace(l.substr(5));
    if (startsWith(l, "CLASS=")) cls = trimSpace(l.substr(6));
  }
  // These sessions belong to the login or lock screen, so their user is not reported as someone at
  // the computer.
  if (cls == "greeter" || cls == "lock-screen") return std::string();
  return user;
}

Result<Dmi> dmiInfo(const std::string& root) {
  const std::string dir = "/sys/class/dmi/id/";
  Error first;
  int found = 0;
  auto field = [&](const char* name) {
    auto v = readText(root, dir + name);
    if (!v.ok()) {
      // The first failure is kept and returned only if none of the four files could be read;
      // otherwise a missing one just leaves its text empty.
      if (first.ok()) first = v.error();
      return std::string();
    }
    found++;
    return trimSpace(*v);
  };
  Dmi d;
  d.manufacturer = field("sys_vendor");
  d.model = field("product_name");
  std::string version = field("bios_version");
  std::string date = field("bios_date");
  // The trim removes the joining blank when the version or the date is missing.
  d.bios = trimSpace(version + " " + date);
  if (found == 0) return first;
  return d;
}

Result<std::string> cpuName(const std::string& root) {
  auto text = readText(root, "/proc/cpuinfo");
  if (!text.ok()) return text.error();
  for (auto l : lines(*text)) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    // The file repeats this line for the processors, and the first one is used. Splitting and
    // joining turns runs of blanks into one. If no line has this key, the result is an empty
    // string.
    if (trimSpace(l.substr(0, colon)) == "model name")
      return join(splitFields(l.substr(colon + 1)), " ");
  }
  return std::string();
}

int64_t usableCores() {
  // The kernel answers EINVAL when the mask is too small for its CPU count, so the size grows
  // fourfold from 1024 up to 1048576. Another error ends the loop and the count of online
  // processors is used.
  for (int n = 1024; n <= (1 << 20); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) break;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

Result<CpuTimes> cpuTimes(const std::string& root) {
  auto text = readText(root, "/proc/stat");
  if (!text.ok()) return text.error();
  for (auto l : lines(*text)) {
    auto f = splitFields(l);
    // An exact match takes the line with the sums and passes over "cpu0", "cpu1" and so on.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    std::vector<uint64_t> v;
    for (size_t i = 1; i < f.size(); i++) {
      uint64_t n = 0;
      if (!parseU64(f[i], n)) break;
      v.push_back(n);
    }
    // Idle time is the fourth figure, so a shorter line is of no use. Later figures may be absent
    // and are padded with zeros up to eight.
    if (v.size() < 4) break;
    v.resize(std::max<size_t>(v.size(), 8), 0);
    CpuTimes t;
    // The sum stops before guest and guest_nice, which the kernel already includes in user and
    // nice; adding them would count that time twice.
    for (size_t i = 0; i < 8; i++) t.total += v[i];
    // Waiting for input or output counts as idle.
    t.idle = v[3] + v[4];
    return t;
  }
  return Error::make("/proc/stat: nema retka cpu");
}

double busyPercent(const CpuTimes& a, const CpuTimes& b) {
  // Converted before the subtraction, as unsigned counters that went backwards would wrap to a
  // huge number.
  double total = static_cast<double>(b.total) - static_cast<double>(a.total);
  // Two equal readings would otherwise divide by zero; they give 0 percent.
  if (total <= 0) return 0;
  double idle = static_cast<double>(b.idle) - static_cast<double>(a.idle);
  double busy = (1 - idle / total) * 100;
  // Rounds to one decimal: 300 ticks with 200 idle are 33.33 percent, 333.33 + 0.5 is cut to 333,
  // and the result is 33.3.
  busy = std::trunc(busy * 10 + 0.5) / 10;
  // The idle counter can shrink or outgrow the total between readings, which would put the figure
  // outside 0 to 100.
  return std::clamp(busy, 0.0, 100.0);
}

Result<double> cpuUsage(const std::string& root, Clock& clock, Clock::duration d) {
  auto a = cpuTimes(root);
  if (!a.ok()) return a.error();
  // Blocks the caller for d. The counters run from boot, so only the difference of two readings
  // tells the current load.
  clock.sleep(d);
  auto b = cpuTimes(root);
  if (!b.ok()) return b.error();
  return busyPercent(*a, *b);
}

Result<Memory> memoryInfo(const std::string& root) {
  auto text = readText(root, "/proc/meminfo");
  if (!text.ok()) return text.error();
  Memory m;
  for (auto l : lines(*text)) {
    uint64_t kb = 0;
    // The file counts in units of 1024 bytes: 16384 kB is 16777216 bytes.
    if (startsWith(l, "MemTotal:") && parseU64(trimSpace(l.substr(9)), kb)) m.total = kb * 1024;
    if (startsWith(l, "MemAvailable:") && parseU64(trimSpace(l.substr(13)), kb))
      m.available = kb * 1024;
  }
  // A missing MemAvailable, by contrast, is no error and leaves available at its default.
  if (m.total == 0) return Error::make("/proc/meminfo: nema MemTotal");
  return m;
}

// Walks the mount table and reports a device once, at its first mount point that answers statvfs.
// The filters run from cheap to costly: type names first, then sysfs, then the file system itself.
// An unreadable mount table or type list fails the whole call, while a problem with a single mount
// only skips it.
Result<std::vector<Disk>> fixedDisks(const std::string& root) {
  auto table = readText(root, "/proc/self/mounts");
  if (!table.ok()) return table.error();
  auto nodev = nodevTypes(root);
  if (!nodev.ok()) return nodev.error();
  auto byLabel = labels(root);
  std::vector<Disk> out;
  std::set<std::string> seen;
  for (auto l : lines(*table)) {
    auto f = splitFields(l);
    if (f.size() < 3) continue;
    std::string device = unescapeMount(f[0]), mount = unescapeMount(f[1]), type = f[2];
    std::string base = type.substr(0, type.find('.'));  // fuse.sshfs -> fuse
    if (networkTypes().count(type) || networkTypes().count(base)) continue;
    // Testing the base name too drops types such as "fuse.portal", as "fuse" is a nodev type.
    // "fuseblk" has a block device and stays.
    if (nodev->count(type) || nodev->count(base)) continue;
    std::string block = blockName(root, device);
    // A source outside /dev/, such as the name of a ZFS dataset, has no block name and skips these
    // two tests.
    if (!block.empty() && (virtualBlock(block) || removable(root, block))) continue;
    std::error_code ec;
    fs::path real = fs::canonical(under(root, device), ec);
    // Resolved, so that a /dev/mapper link and the node behind it count as one device, as do bind
    // mounts of the same source.
    std::string key = ec ? device : real.string();
    if (seen.count(key)) continue;
    struct statvfs st {};
    if (::statvfs(under(root, mount).c_str(), &st) != 0) continue;
    // Marked only after statvfs has succeeded, so a mount point that cannot be queried does not
    // hide a later one of the same device.
    seen.insert(key);
    Disk d;
    d.Mount = mount;
    d.FS = type;
    // Blocks are counted in units of f_frsize: 1000000 blocks of 4096 are 4096000000 bytes. The
    // cast makes the product 64 bits wide on systems with narrower fields.
    d.Total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bfree includes the blocks reserved for root, so this can be more than an ordinary user may
    // fill.
    d.Free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    auto label = byLabel.find(key);
    if (label != byLabel.end()) d.Label = label->second;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<IfAddr> interfaceAddresses() {
  std::vector<IfAddr> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs gives a null address for an interface that has none, and reading its family would
    // crash.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    IfAddr e;
    e.name = a->ifa_name;
    e.flags = a->ifa_flags;
    e.family = a->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = {0};
    if (e.family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
      e.ip = text;
    } else if (e.family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
      e.ip = text;
    } else if (e.family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The length comes from the kernel's record; the limit keeps the copy inside the fixed
      // array.
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      e.mac.assign(ll->sll_addr, ll->sll_addr + n);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

// Folds the list of single addresses into one entry per interface, in the order of first
// appearance. It makes no system calls, so it can run on a made-up list.
std::vector<NetIf> selectInterfaces(const std::vector<IfAddr>& addrs) {
  struct Entry {
    NetIf n;
    unsigned flags = 0;
  };
  std::vector<Entry> order;
  std::map<std::string, size_t> index;
  for (const auto& a : addrs) {
    // An IPv4 address with a label ("eth0:1") belongs to its interface;
    // interface names cannot hold a colon.
    std::string name = a.name.substr(0, a.name.find(':'));
    // index holds positions in order and not pointers, which would dangle when the vector grows.
    auto [it, fresh] = index.emplace(name, order.size());
    if (fresh) {
      order.push_back({});
      order.back().n.Name = name;
    }
    Entry& e = order[it->second];
    // The flags are joined over the interface's entries, so the tests below see a flag that was
    // set on one of them.
    e.flags |= a.flags;
    if (a.family == AF_PACKET) {
      if (!a.mac.empty() && e.n.MAC.empty()) e.n.MAC = macText(a.mac);
    } else if (!a.ip.empty() && !isLoopbackOrLinkLocal(a.family, a.ip)) {
      e.n.IPs.push_back(a.ip);
    }
  }
  std::vector<NetIf> out;
  for (auto& e : order) {
    // Checked after the first loop, as an interface's addresses may be spread over the list.
    if (!(e.flags & IFF_UP) || (e.flags & IFF_LOOPBACK) || e.n.IPs.empty()) continue;
    // IPv4 addresses come first, recognised by the lack of a colon; within both groups the order
    // stays as it was.
    std::stable_partition(e.n.IPs.begin(), e.n.IPs.end(),
                          [](const std::string& ip) { return ip.find(':') == std::string::npos; });
    out.push_back(std::move(e.n));
  }
  return out;
}

Result<std::vector<NetIf>> netInterfaces() {
  struct ifaddrs* probe = nullptr;
  // interfaceAddresses returns an empty list on failure, which looks like a computer without a
  // network. This extra call gives the caller a real error instead.
  if (::getifaddrs(&probe) != 0) return Error::make("getifaddrs: " + sysErrorText(errno));
  ::freeifaddrs(probe);
  return selectInterfaces(interfaceAddresses());
}

bool rebootPending(const std::string& root) {
  // Only the file's existence counts; a failed check reads as no restart pending.
  return ::access(under(root, "/run/reboot-required").c_str(), F_OK) == 0;
}

Result<std::vector<Program>> installedPrograms(const std::string& root) {
  auto text = readText(root, "/var/lib/dpkg/status");
  if (!text.ok()) return text.error();
  std::vector<Program> out;
  Program cur;
  std::string status;
  // Closes a paragraph of the database. "install ok installed" passes, while "deinstall ok
  // config-files", left by a removed package, does not. cur and status are reset either way, so no
  // field leaks into the next package, and a second blank line in a row adds nothing.
  auto finish = [&] {
    auto words = splitFields(status);
    bool installed =
        words.size() == 3 && (words[2] == "installed" || words[2] == "triggers-awaited" ||
                              words[2] == "triggers-pending");
    if (installed && !cur.Name.empty()) out.push_back(cur);
    cur = Program{};
    status.clear();
  };
  for (auto l : lines(*text)) {
    if (trimSpace(l).empty()) {
      finish();
      continue;
    }
    // Skipped before the search for a colon, as the text of a description may hold one and pass
    // for a field.
    if (l[0] == ' ' || l[0] == '\t') continue;  // a continuation line
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = l.substr(0, colon);
    std::string value = trimSpace(l.substr(colon + 1));
    if (key == "Package") {
      cur.Name = value;
    } else if (key == "Version") {
      cur.Version = value;
    } else if (key == "Maintainer") {
      // Keeps the name in front of the mail address; without a '<' the whole value stays.
      cur.Publisher = trimSpace(value.substr(0, value.find('<')));
    } else if (key == "Status") {
      status = value;
    }
  }
  // The last paragraph need not be followed by a blank line, so it is closed here.
  finish();
  return out;
}

}  // namespace zevrin::telemetry::linuxsys
