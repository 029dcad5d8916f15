/*
 * Works out the places of the start page from text the caller has already read. userDirFrom picks
 * one known folder out of the user-dirs text. drivePlaces runs the mount table through
 * parseMountInfo, keeps the last mount on each point, has driveKind classify it and turns what
 * remains into labelled places. The only files read here are those of sysfs below sysfsRoot, where
 * blockDir finds a mount's device and driveKind looks at its disk.
 */
#include "files/places.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "core/files.h"
#include "core/strings.h"

namespace zevrin::files {

namespace {

namespace fs = std::filesystem;

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) of a
// mount table field.
std::string unescapeMountField(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash; anything shorter is copied as it stands.
    // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isPseudoFs(const std::string& type, const std::string& mountPoint) {
  static const std::set<std::string> pseudo = {
      "proc",        "sysfs",           "devtmpfs",    "devpts",     "tmpfs",         "ramfs",
      "cgroup",      "cgroup2",         "securityfs",  "debugfs",    "tracefs",       "configfs",
      "fusectl",     "mqueue",          "hugetlbfs",   "pstore",     "bpf",           "autofs",
      "binfmt_misc", "efivarfs",        "rpc_pipefs",  "nsfs",       "selinuxfs",     "nfsd",
      "squashfs",    "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "fuse.snapfuse", "devfs",
      "zramfs"};
  if (pseudo.count(type)) return true;
  // A container's root is an overlay of the image's layers: its disk. Other
  // overlays are the layers of containers, not drives.
  if (type == "overlay") return mountPoint != "/";
  return false;
}

// Names some "fuse." types too, so driveKind must ask here before its general test for that
// prefix, or fuse.sshfs would come out as Other.
bool isNetworkFs(const std::string& type) {
  static const std::set<std::string> network = {
      "nfs",         "nfs4",        "cifs",       "smb3",       "smbfs",          "ncpfs",
      "afs",         "ceph",        "9p",         "glusterfs",  "lustre",         "davfs",
      "coda",        "ocfs2",       "gfs2",       "fuse.sshfs", "fuse.glusterfs", "fuse.s3fs",
      "fuse.rclone", "fuse.davfs2", "fuse.cephfs"};
  return network.count(type) > 0;
}

// A file that cannot be read gives an empty string, so for the caller a missing flag is the same
// as one that is not set.
std::string readSmall(const fs::path& p) {
  auto r = readFile(p.string());
  return r.ok() ? trimSpace(*r) : std::string();
}

// The block device's folder in sysfs: by device number, or by the name of
// the source in /dev.
fs::path blockDir(const MountedFs& m, const std::string& sysfsRoot) {
  std::error_code ec;
  fs::path byNumber = fs::path(sysfsRoot) / "dev" / "block" / m.device;
  // Major number 0 stands for file systems without a block device number of their own, btrfs among
  // them; for these the source's name has to do. The path found is made canonical because sysfs
  // has links here, and driveKind needs the real path with its parent disk and bus.
  if (!m.device.empty() && m.device.rfind("0:", 0) != 0 && fs::exists(byNumber, ec))
    return fs::canonical(byNumber, ec);
  if (startsWith(m.source, "/dev/")) {
    fs::path byName = fs::path(sysfsRoot) / "class" / "block" / fs::path(m.source).filename();
    if (fs::exists(byName, ec)) return fs::canonical(byName, ec);
  }
  return {};
}

}  // namespace

// Goes through all lines and skips those it cannot use, which leaves an earlier good assignment in
// force.
std::string userDirFrom(std::string_view text, const std::string& home, KnownFolder f) {
  std::string_view key, fallback;
  switch (f) {
    case KnownFolder::Desktop:
      key = "XDG_DESKTOP_DIR", fallback = "Desktop";
      break;
    case KnownFolder::Downloads:
      key = "XDG_DOWNLOAD_DIR", fallback = "Downloads";
      break;
    case KnownFolder::Documents:
      key = "XDG_DOCUMENTS_DIR", fallback = "Documents";
      break;
  }
  std::string found;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || trimSpace(line.substr(0, eq)) != key) continue;
    std::string value = trimSpace(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The format allows \" and \\ inside the quotes.
    std::string unquoted;
    for (size_t i = 0; i < value.size(); ++i) {
      // Drops the backslash and takes the next character as it is; a lone backslash at the end is
      // kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unquoted += value[i];
    }
    // With home "/home/u", "$HOME/Data" becomes "/home/u/Data" and "$HOME" alone becomes
    // "/home/u". A relative path matches neither branch and is ignored.
    if (startsWith(unquoted, "$HOME")) {
      std::string rest = unquoted.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;  // $HOMEX is no home
      found = home + rest;
    } else if (startsWith(unquoted, "/")) {
      found = unquoted;
    }
    // The last assignment wins, as in the shell that the file is written for.
  }
  if (!found.empty()) return found;
  // Without a home there is nothing to build the default on, so the result is empty and not
  // "/Desktop".
  return home.empty() ? std::string() : home + "/" + std::string(fallback);
}

std::vector<MountedFs> parseMountInfo(std::string_view text) {
  std::vector<MountedFs> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> f = splitFields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so type and source are found from the "-". In "25 1
    // 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" it has index 7; without "shared:1" it would have 6,
    // the least allowed. Lines that do not fit are skipped.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountedFs m;
    m.device = f[2];
    // Unescaped only after splitting, since a blank restored earlier would break the path into two
    // fields.
    m.mountPoint = unescapeMountField(f[4]);
    m.fsType = unescapeMountField(*(dash + 1));
    m.source = unescapeMountField(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

// The order of the tests decides: type first, then the disk in sysfs, then the fuse prefix. When
// no device is found, the disk tests are passed over and the type alone settles it.
DriveKind driveKind(const MountedFs& m, const std::string& sysfsRoot) {
  if (isPseudoFs(m.fsType, m.mountPoint)) return DriveKind::Hidden;
  if (m.fsType == "iso9660" || m.fsType == "udf") return DriveKind::Hidden;
  if (isNetworkFs(m.fsType)) return DriveKind::Network;
  fs::path dev = blockDir(m, sysfsRoot);
  if (!dev.empty()) {
    std::error_code ec;
    // A partition's flags live with its disk.
    fs::path disk = fs::exists(dev / "partition", ec) ? dev.parent_path() : dev;
    if (startsWith(disk.filename().string(), "sr")) return DriveKind::Hidden;
    if (readSmall(disk / "removable") == "1") return DriveKind::Removable;
    // USB hard disks often report removable as 0, so an element such as "usb1" in the device's
    // path counts as well.
    for (const fs::path& part : disk)
      if (startsWith(part.string(), "usb")) return DriveKind::Removable;
  }
  // The dot matters: "fuseblk", used for file systems on a real block device, does not match and
  // ends as Fixed.
  if (startsWith(m.fsType, "fuse.")) return DriveKind::Other;
  return DriveKind::Fixed;
}

std::string_view driveLabel(DriveKind k) {
  switch (k) {
    case DriveKind::Removable:
      return "Prijenosni disk";
    case DriveKind::Fixed:
      return "Lokalni disk";
    case DriveKind::Network:
      return "Mrežni disk";
    // Serves Other, and Hidden too, though drivePlaces drops hidden mounts before it asks for a
    // label.
    default:
      return "Disk";
  }
}

std::vector<filePlace> drivePlaces(std::string_view mountInfo, const std::string& sysfsRoot,
                                   const std::function<bool(const std::string&)>& isFolder) {
  // A later mount on the same point hides the earlier one.
  std::map<std::string, MountedFs> top;
  // The right side only casts m, so the key is still read from an intact mountPoint before the
  // assignment moves it.
  for (MountedFs& m : parseMountInfo(mountInfo)) top[m.mountPoint] = std::move(m);
  std::vector<filePlace> out;
  for (const auto& [point, m] : top) {
    DriveKind k = driveKind(m, sysfsRoot);
    // The kind is tested first, so isFolder is not called for hidden mounts.
    if (k == DriveKind::Hidden || !isFolder(point)) continue;
    out.push_back({sprintf("%s (%s)", std::string(driveLabel(k)).c_str(), point.c_str()), point});
  }
  return out;
}

}  // namespace zevrin::files
