// The start page's sources: XDG user directories, and the drives of a mount
// table with a sysfs tree built the way the kernel lays it out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/places.h"
#include "support/temp_dir.h"

using namespace zevrin::files;
namespace fs = std::filesystem;

// A value that starts with $HOME has that part replaced by the given home, and an absolute path is
// taken as it stands, so /data/preuzeto may lie outside the home. A value of just $HOME gives the
// home itself.
TEST(UserDirs, FromTheFileOrBesideHome) {
  const std::string text =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Radna površina\"\n"
      "XDG_DOWNLOAD_DIR=\"/data/preuzeto\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Glazba\"\n";
  EXPECT_EQ(userDirFrom(text, "/home/ana", KnownFolder::Desktop), "/home/ana/Radna površina");
  EXPECT_EQ(userDirFrom(text, "/home/ana", KnownFolder::Downloads), "/data/preuzeto");
  EXPECT_EQ(userDirFrom(text, "/home/ana", KnownFolder::Documents), "/home/ana");
  // Not set, set to something that is no path, or no file at all.
  const std::string odd =
      "XDG_DOWNLOAD_DIR=Downloads\n"
      "XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n"
      "  XDG_DESKTOP_DIR = \"$HOME/a \\\"b\\\"\"  \n";
  // Downloads without quotes or a leading slash is no usable path, so the result falls back to the
  // folder's English name beside the home.
  EXPECT_EQ(userDirFrom(odd, "/home/bo", KnownFolder::Downloads), "/home/bo/Downloads");
  // $HOMEWORK begins with the letters of $HOME but is another variable. A plain prefix match would
  // give /home/boWORK, so what follows $HOME has to be checked too.
  EXPECT_EQ(userDirFrom(odd, "/home/bo", KnownFolder::Documents), "/home/bo/Documents");
  // Blanks around the key, the equals sign and the value are tolerated, and \" inside the quotes
  // becomes a plain quote.
  EXPECT_EQ(userDirFrom(odd, "/home/bo", KnownFolder::Desktop), "/home/bo/a \"b\"");
  EXPECT_EQ(userDirFrom("", "/home/bo", KnownFolder::Desktop), "/home/bo/Desktop");
  // Without a home there is nothing to build on: the answer is empty, not /Desktop.
  EXPECT_EQ(userDirFrom("", "", KnownFolder::Desktop), "");
}

// A sysfs tree below a temporary folder: /sys/dev/block/M:m links to the
// device's folder as the kernel's do.
class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    sys = root + "/sys";
    // disk() puts links into these two folders, and creating a link does not create its parent, so
    // they have to exist first.
    fs::create_directories(sys + "/dev/block");
    fs::create_directories(sys + "/class/block");
    // sda: an internal disk, partition sda2.
    disk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "0",
         {{"sda2", "8:2"}});
    // sdb: a USB stick that reports itself as fixed, partition sdb1.
    disk("devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
         "8:16", "0", {{"sdb1", "8:17"}});
    // mmcblk0: an SD card reader with its removable flag, no partitions.
    disk("devices/platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "179:0", "1", {});
    // sr0: an optical drive.
    disk("devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "11:0", "1",
         {});
    // /etc/hosts is left out on purpose: its row in the table then fails the folder check in
    // places().
    for (const char* p : {"/", "/home", "/media/ana/USB STICK", "/media/sd", "/mnt/cd", "/mnt/nas",
                          "/mnt/enc", "/boot/efi"})
      fs::create_directories(root + "/mp" + p);
  }

  // Builds one block device. dev is its major:minor number and names the link in dev/block, while
  // the link in class/block has the device's own name. parts pairs each partition's name with its
  // number, so 8:2 leads to the folder sda/sda2.
  void disk(const std::string& path, const std::string& dev, const std::string& removable,
            std::vector<std::pair<std::string, std::string>> parts) {
    fs::path d = fs::path(sys) / path;
    fs::create_directories(d);
    std::ofstream(d / "removable") << removable << "\n";
    fs::create_symlink(d, fs::path(sys) / "dev/block" / dev);
    fs::create_symlink(d, fs::path(sys) / "class/block" / d.filename());
    // A partition is a folder inside its disk's folder and gets no removable file of its own, so
    // that flag can be found only one level up, at the disk.
    for (auto& [name, pdev] : parts) {
      fs::create_directories(d / name);
      std::ofstream(d / name / "partition") << "1\n";
      fs::create_symlink(d / name, fs::path(sys) / "dev/block" / pdev);
      fs::create_symlink(d / name, fs::path(sys) / "class/block" / name);
    }
  }

  // The table and the sysfs root are arguments and the folder check is a callback, so the result
  // does not depend on the mounts of the machine that runs the test.
  std::vector<filePlace> places(const std::string& table) {
    // Mount points are looked up below the fixture's folder.
    return drivePlaces(table, sys,
                       [&](const std::string& p) { return fs::is_directory(root + "/mp" + p); });
  }

  zevrin::testsupport::TempDir tmp{"places"};
  std::string root, sys;
};

TEST_F(Drives, KindsFromSysfsAndFileSystemTypes) {
  const std::string table =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
      "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
      "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
      "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "29 28 0:31 /@home /home rw,relatime shared:2 - btrfs /dev/sda2 rw\n"
      "30 28 8:17 / /media/ana/USB\\040STICK rw,nosuid shared:3 - vfat /dev/sdb1 rw\n"
      "31 28 179:0 / /media/sd rw - exfat /dev/mmcblk0 rw\n"
      "32 28 11:0 / /mnt/cd ro - iso9660 /dev/sr0 ro\n"
      "33 28 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
      "34 28 0:51 / /mnt/enc rw - fuse.encfs encfs rw\n"
      "35 28 0:52 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "36 28 0:32 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "37 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "38 28 0:53 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      // A file bind-mounted over a file is no drive.
      "39 28 8:2 /etc/hosts /etc/hosts rw - ext4 /dev/sda2 rw\n"
      "garbage line\n";
  // The result is ordered by mount point, not by table row: /boot/efi comes before /home. sdb has
  // the removable flag 0 and still counts as portable; its sysfs path runs through usb1. 0:31 and
  // 8:1 have no entry in this sysfs tree and still count as local disks. The optical drive is left
  // out although its folder exists.
  std::vector<filePlace> want = {
      {"Lokalni disk (/)", "/"},
      {"Lokalni disk (/boot/efi)", "/boot/efi"},
      {"Lokalni disk (/home)", "/home"},
      {"Prijenosni disk (/media/ana/USB STICK)", "/media/ana/USB STICK"},
      {"Prijenosni disk (/media/sd)", "/media/sd"},
      {"Disk (/mnt/enc)", "/mnt/enc"},
      {"Mrežni disk (/mnt/nas)", "/mnt/nas"},
  };
  auto got = places(table);
  // The loop below indexes got by the size of want, so a different count has to end the test here.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].N, want[i].N);
    EXPECT_EQ(got[i].P, want[i].P);
  }
}

// The tmpfs mounted last on /home hides the ext4 row before it, and as tmpfs is not listed, /home
// disappears altogether. One place remains, the overlay at /.
TEST_F(Drives, TheLastMountOnAPointCountsAndAContainersOverlayRootIsItsDisk) {
  const std::string table =
      "1 0 0:40 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u\n"
      "2 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "3 2 0:41 / /home rw - tmpfs tmpfs rw\n";
  auto got = places(table);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].N, "Lokalni disk (/)");
}

// The number of tags before the lone dash varies (two in the first row, none in the second), so
// type and source have to be found from the dash. The second row has neither after it and is
// dropped.
TEST(MountInfo, FieldsWithOptionalTagsAndEscapes) {
  auto m = parseMountInfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b\\134c rw,noatime master:1 shared:2 - ext3 /dev/root rw\n"
      "36 35 98:0 / /x rw - \n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].device, "98:0");
  // Octal escapes are decoded: \040 is a blank and \134 a backslash.
  EXPECT_EQ(m[0].mountPoint, "/mnt/a b\\c");
  EXPECT_EQ(m[0].fsType, "ext3");
  EXPECT_EQ(m[0].source, "/dev/root");
}
