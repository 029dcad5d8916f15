// The log package read back by Python's zipfile (and checked by unzip):
// entries and their order, "info.txt" byte for byte, the caps on the ring
// and on each log file, files that cannot be read left out.
#include "logs/log_package.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace zevrin::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tree for log files, and local time in Zagreb (+01:00 in December).
class LogPackage : public ::testing::Test {
 protected:
  LogPackage() {
    setenv("TZ", "Europe/Zagreb", 1);
    tzset();
  }
  ~LogPackage() override {
    unsetenv("TZ");
    tzset();
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
  }

  // The archive's entries as Python's zipfile reads them: name,
  // compression method, size, SHA-256 of the content, DOS time.
  nlohmann::json readBack(const std::string& zip) {
    std::string path = dir + "/../" + fs::path(dir).filename().string() + ".zip";
    EXPECT_OK(writeFileAtomic(path, zip));
    auto t = runCaptured({"/usr/bin/unzip", "-tq", path});
    EXPECT_OK(t);
    if (t.ok()) {
      EXPECT_EQ(t->exitCode, 0) << t->output;
    }
    auto r = runCaptured(
        {"/usr/bin/python3", "-c",
         "import hashlib, json, sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "print(json.dumps([[i.filename, i.compress_type, i.file_size,"
         " hashlib.sha256(z.read(i)).hexdigest(), list(i.date_time)] for i in z.infolist()]))\n",
         path});
    ::unlink(path.c_str());
    EXPECT_OK(r);
    if (!r.ok() || r->exitCode != 0) {
      ADD_FAILURE() << (r.ok() ? r->output : r.error().text());
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(r->output);
  }

  testsupport::TempDir tmp{"logs"};
  std::string dir = tmp.path();
};

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char b : d) out += zevrin::sprintf("%02x", b);
  return out;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>("abcdefghij\n"[(i * 7 + seed + i / 4096) % 11]);
  return s;
}

ProcessInfo info(bool service) {
  ProcessInfo p;
  p.version = "0.6.6";
  p.os = "linux";
  p.arch = "amd64";
  p.service = service;
  p.hostname = "ured-3";
  p.id = "123 456 789";
  p.server = "wss://signal.zevrin.hr";
  p.processStart = TimePoint(std::chrono::seconds(1797625875 - 3 * 3600 - 25 * 60 - 7));
  p.now = TimePoint(std::chrono::seconds(1797625875)) + 400ms;
  p.sessions = 2;
  return p;
}

TEST_F(LogPackage, InfoTextByteForByte) {
  EXPECT_EQ(infoText(info(true)),
            "Zevrin agent 0.6.6 (linux/amd64)\n"
            "Način: servis (pomoćni proces)\n"
            "Računalo: ured-3\n"
            "ID: 123 456 789\n"
            "Server: wss://signal.zevrin.hr\n"
            "Pokrenut: 2026-12-18T18:06:08+01:00 (3h25m7s)\n"
            "Sesija u tijeku: 2\n"
            "Vrijeme: 2026-12-18T21:31:15+01:00\n");
  ProcessInfo p = info(false);
  p.hostname = "";
  p.now = p.processStart + 59500ms;  // rounds to a minute
  p.sessions = 0;
  EXPECT_EQ(infoText(p),
            "Zevrin agent 0.6.6 (linux/amd64)\n"
            "Način: prijenosni\n"
            "Računalo: \n"
            "ID: 123 456 789\n"
            "Server: wss://signal.zevrin.hr\n"
            "Pokrenut: 2026-12-18T18:06:08+01:00 (1m0s)\n"
            "Sesija u tijeku: 0\n"
            "Vrijeme: 2026-12-18T18:07:07+01:00\n");
}

TEST_F(LogPackage, ServiceModePacksTheTailsOfTheLogFilesInNameOrder) {
  std::string big = pattern(6 << 20, 1);  // 6 MiB: its last 4 MiB go in
  write("service.log", "servis\n");
  write("helper.log", big);
  write("helper.log.1", pattern(100, 2));
  write("tray.log", "");
  write("notes.txt", "not a log\n");
  fs::create_symlink(dir + "/gone", dir + "/tray.log.1");  // cannot be read
  fs::create_directory(dir + "/old.logs");                 // a folder, not a log
  if (::geteuid() != 0) {                                  // root reads anything
    write("service.log.1", "tajno\n");
    ::chmod((dir + "/service.log.1").c_str(), 0);
  }
  std::string ring = pattern(1536 << 10, 3);  // 1.5 MiB: its last 1 MiB goes in

  PackageInput in{info(true), ring, dir};
  auto before = std::chrono::system_clock::now();
  auto zip = buildLogPackage(in);
  auto after = std::chrono::system_clock::now();
  ASSERT_OK(zip);
  auto entries = readBack(*zip);

  struct Want {
    std::string name;
    std::string data;
  };
  std::vector<Want> want = {
      {"info.txt", infoText(in.info)},
      {"ovaj-proces.log", ring.substr(ring.size() - (1 << 20))},
      {"helper.log", big.substr(big.size() - (4 << 20))},
      {"helper.log.1", pattern(100, 2)},
      {"service.log", "servis\n"},
      {"tray.log", ""},
  };
  ASSERT_EQ(entries.size(), want.size()) << entries.dump();
  auto local = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    return std::vector<int>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour,        tm.tm_min,     tm.tm_sec};
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i][0], want[i].name);
    EXPECT_EQ(entries[i][1], 8);  // Deflate
    EXPECT_EQ(entries[i][2], want[i].data.size());
    EXPECT_EQ(entries[i][3], sha256(want[i].data));
    // The time of adding, to the two seconds of the ZIP format.
    auto t = entries[i][4].get<std::vector<int>>();
    EXPECT_GE(t, local(before - 2s));
    EXPECT_LE(t, local(after));
  }
  // Deflate did its work on the repetitive logs.
  EXPECT_LT(zip->size(), (5u << 20) / 4);
}

TEST_F(LogPackage, PortableModeHasOnlyInfoAndTheRing) {
  write("helper.log", "x\n");
  PackageInput in{info(false), "13:00:01 Zevrin agent\n", dir};
  auto zip = buildLogPackage(in);
  ASSERT_OK(zip);
  auto entries = readBack(*zip);
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0][0], "info.txt");
  EXPECT_EQ(entries[1][0], "ovaj-proces.log");
  EXPECT_EQ(entries[1][3], sha256("13:00:01 Zevrin agent\n"));

  // An empty ring and a logs folder that does not exist are no error.
  in = PackageInput{info(true), "", dir + "/none"};
  zip = buildLogPackage(in);
  ASSERT_OK(zip);
  entries = readBack(*zip);
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[1][2], 0);
}

}  // namespace
}  // namespace zevrin::logs
