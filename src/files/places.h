// The start page: the user's Desktop, Downloads and Documents (XDG user
// directories), then one place per mounted file system that people would
// call a drive. Parsers and rules only; the caller reads the files as the
// user (places of file_channel.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_msg.h"

namespace zevrin::files {

// The known folders of a user, from $XDG_CONFIG_HOME/user-dirs.dirs.
enum class KnownFolder { Desktop, Downloads, Documents };

// The folder of XDG_DESKTOP_DIR, XDG_DOWNLOAD_DIR or XDG_DOCUMENTS_DIR in the
// text of a user-dirs.dirs file ("$HOME/..." or an absolute path, in double
// quotes); home/Desktop, home/Downloads or home/Documents when the file does
// not set it (text may be empty).
std::string userDirFrom(std::string_view userDirsText, const std::string& home, KnownFolder f);

// One line of /proc/self/mountinfo.
struct MountedFs {
  std::string mountPoint;  // with the table's octal escapes undone
  std::string fsType;
  std::string source;
  std::string device;  // "major:minor"
};
std::vector<MountedFs> parseMountInfo(std::string_view text);

enum class DriveKind { Hidden, Removable, Fixed, Network, Other };

// What a mounted file system is: pseudo file systems (proc, sysfs, tmpfs,
// cgroups, squashfs images, ...) and optical discs are hidden; network file
// systems by type; removable when sysfs (below sysfsRoot) marks its disk
// removable or finds it on a USB bus; fuse file systems of other kinds are
// Other; the rest Fixed.
DriveKind driveKind(const MountedFs& m, const std::string& sysfsRoot);

// "Prijenosni disk", "Lokalni disk", "Mrežni disk", "Disk".
std::string_view driveLabel(DriveKind k);

// The drives of a mount table, by mount point in byte order: the last mount
// on each point, not hidden, whose mount point isFolder says is a folder.
// Labelled "<kind label> (<mount point>)".
std::vector<filePlace> drivePlaces(std::string_view mountInfo, const std::string& sysfsRoot,
                                   const std::function<bool(const std::string&)>& isFolder);

}  // namespace zevrin::files
