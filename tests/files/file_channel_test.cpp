// The file channel over a scripted data channel, on real files in a
// temporary folder, as the user running the test: listings and the start
// page, uploads and their failures, hostile names, downloads with their
// pacing, cancel and close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "fake_channel.h"
#include "files/file_channel.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace zevrin::files;
using namespace std::chrono_literals;
using zevrin::testing::ScriptedChannel;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed by the end of the statement and the
  // bytes are in the file when the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  // The iterator gives names in no fixed order, hence the sort, which is by bytes. Hidden files
  // are included, so the tests can see temporary files left behind.
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes that depend on position and seed, so misplaced data shows up. i * 131 alone repeats every
// 256 bytes, and 61440 is a multiple of 256, so whole download pieces could change places
// unnoticed; i / 7919 shifts the values by 7 or 8 from one piece to the next.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 7919) & 0xff);
  return s;
}

// Reads the big-endian number in front of a piece; m must hold at least 4 bytes. The cast to
// unsigned char matters where char is signed: 0x80 would otherwise widen to 0xffffff80 and spoil
// the higher bytes.
uint32_t numberOf(const std::string& m) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(m[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Resident memory of this process in bytes, now or at its peak since the
// last resetPeak().
int64_t residentBytes(const char* key) {
  // The key, colon included, must start the line, as in "VmRSS:". The kernel gives the value in
  // kB, hence the factor 1024. Without such a line the result is -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  return -1;
}
// Writing 5 to clear_refs makes Linux set the peak (VmHWM) back to the present resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

using testsupport::LogCapture;

}  // namespace

// Runs a file channel on a ScriptedChannel, with its folders inside a temporary root. Uploads are
// answered within the ch->text() call, so tests read texts().back() straight after it. Listings
// and downloads run as tasks in the TaskGroup, so their answers have to be awaited with
// waitText(), and waitTasks() shows that the work itself has ended.
class FileChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    home = root + "/home";
    up = root + "/up";
    fs::create_directories(home + "/.config");
    fs::create_directories(up);
    auto me = processUser();
    ASSERT_OK(me);
    who = *me;
    // The user is the one running the test, but with home and configHome moved into the temporary
    // root, so the known folders and the default upload folder are looked up there and not in the
    // real home.
    who.home = home;
    who.configHome = home + "/.config";
    lookup = who;
    // A mount table with the root file system as its one entry, so the start page shows one drive,
    // "Lokalni disk (/)", whatever is mounted on the machine.
    writeFile(root + "/mountinfo", "28 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n");
    FileChannelDeps deps;
    // The lock lets setLookup() change the answer while a task may be asking for the user.
    deps.user = [this]() -> Result<UserIdentity> {
      std::lock_guard<std::mutex> lk(lookupMu);
      return lookup;
    };
    deps.spawn = [this](std::function<void()> fn) { tasks.spawn(std::move(fn)); };
    deps.mountInfo = root + "/mountinfo";
    deps.sysfsRoot = root + "/sys";
    ch = std::make_shared<ScriptedChannel>();
    fc = newFileChannel(ch, deps);
  }
  void TearDown() override {
    // The order matters: transfers are told to stop before their tasks are awaited, or a download
    // held up by a full buffer could use up the 10 s. The file channel is let go last. fc is null
    // when a test has already released it.
    if (fc) fc->closeAll();
    waitTasks();
    fc.reset();
  }

  // Waits (at most 10 s) until the channel's tasks have ended.
  void waitTasks() {
    // 1000 rounds of 10 ms make the 10 s.
    for (int i = 0; i < 1000 && tasks.running() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tasks.running(), 0u) << "a list or download task did not end";
  }
  void setLookup(Result<UserIdentity> r) {
    std::lock_guard<std::mutex> lk(lookupMu);
    lookup = std::move(r);
  }
  std::string put(uint32_t id, const std::string& name, int64_t size, const std::string& dir) {
    // quoteString() escapes names and folders, so quotes and control characters arrive as valid
    // JSON. A zero byte becomes an escape too, which is why c_str() does not cut such a name
    // short.
    return zevrin::sprintf(R"({"t":"put","id":%u,"name":%s,"size":%lld,"dir":%s})", id,
                           json::quoteString(name).c_str(), static_cast<long long>(size),
                           json::quoteString(dir).c_str());
  }
  std::string get(uint32_t id, const std::string& path) {
    return zevrin::sprintf(R"({"t":"get","id":%u,"path":%s})", id, json::quoteString(path).c_str());
  }
  std::string ls(const std::string& path) {
    return zevrin::sprintf(R"({"t":"ls","path":%s})", json::quoteString(path).c_str());
  }
  // The contents of download id as they were sent, and how many messages.
  std::pair<std::string, int> received(uint32_t id) {
    // Joins the pieces with this number in the order sent, without their 4 number bytes, so two
    // interleaved downloads can be told apart. It needs keepBinary, since pieces that are merely
    // counted are not in sent().
    std::string out;
    int n = 0;
    for (auto& s : ch->sent())
      if (s.binary && numberOf(s.data) == id) {
        out += s.data.substr(4);
        ++n;
      }
    return {out, n};
  }
  // Uploads bytes under a name into dir; returns the answer.
  std::string upload(uint32_t id, const std::string& name, const std::string& bytes,
                     const std::string& dir) {
    // The count taken before the request lets the helper return "" when no new answer came, and
    // not an older one. Empty contents send no piece at all, just the put and the end.
    size_t before = ch->texts().size();
    ch->text(put(id, name, static_cast<int64_t>(bytes.size()), dir));
    for (size_t off = 0; off < bytes.size(); off += 1000) ch->piece(id, bytes.substr(off, 1000));
    ch->text(zevrin::sprintf(R"({"t":"end","id":%u})", id));
    auto t = ch->texts();
    return t.size() > before ? t.back() : "";
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the tasks and
  // channels that use it.
  testsupport::TempDir tmp{"files"};
  std::string root, home, up;
  UserIdentity who;
  std::mutex lookupMu;
  Result<UserIdentity> lookup = Error();
  TaskGroup tasks;
  std::shared_ptr<ScriptedChannel> ch;
  std::shared_ptr<fileChannel> fc;
};

TEST_F(FileChannelTest, TakesOverTheChannelsLowWaterMark) {
  // 262144 is 256 KiB. The threshold is already set when SetUp() has created the file channel,
  // before any message arrives.
  EXPECT_EQ(ch->threshold(), 262144u);
}

TEST_F(FileChannelTest, StartPageHasTheKnownFoldersThenTheDrives) {
  writeFile(home + "/.config/user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"$HOME/Radna površina\"\nXDG_DOWNLOAD_DIR=\"$HOME/Preuzeto\"\n");
  fs::create_directories(home + "/Radna površina");
  // Documents is not named in user-dirs.dirs, so it is found under its default name in the home
  // folder and shown with the label "Dokumenti".
  fs::create_directories(home + "/Documents");
  // Downloads is named in the file but missing: left out.
  ch->text(ls(""));
  EXPECT_EQ(ch->waitText("\"t\":\"ls\""),
            R"({"entries":[],"path":"","places":[{"n":"Radna površina","p":")" + home +
                R"(/Radna površina"},{"n":"Dokumenti","p":")" + home +
                R"j(/Documents"},{"n":"Lokalni disk (/)","p":"/"}],"t":"ls"})j");
}

TEST_F(FileChannelTest, ListingPutsFoldersFirstAndFollowsLinks) {
  fs::create_directories(up + "/c");
  writeFile(up + "/b.txt", "bb");
  writeFile(up + "/A.txt", "a");
  writeFile(up + "/Čvor", "12345");
  fs::create_directory_symlink(up + "/c", up + "/link");
  fs::create_symlink(root + "/nowhere", up + "/dangling");
  // UTIME_OMIT leaves the access time alone. The modification time, 1700000000 s and 123456789 ns,
  // must come out as 1700000000123 ms, with the rest of the nanoseconds cut off.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (up + "/b.txt").c_str(), times, 0), 0);
  // The trailing slash comes back unchanged in "path", yet "parent" is still the folder above up
  // and not up itself.
  ch->text(ls(up + "/"));
  std::string answer = ch->waitText("\"t\":\"ls\"");
  auto v = json::parse(answer);
  ASSERT_OK(v) << answer;
  std::vector<std::string> names;
  for (auto& e : (*v)["entries"]) names.push_back(e["n"]);
  // Lower case "č" sorts after the ASCII letters.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "link", "A.txt", "b.txt", "dangling", "Čvor"}));
  EXPECT_EQ((*v)["path"], up + "/");
  EXPECT_EQ((*v)["parent"], root);
  EXPECT_FALSE(v->contains("places"));
  auto& e = (*v)["entries"];
  EXPECT_EQ(e[0]["d"], true);
  EXPECT_EQ(e[0]["s"], 0);
  EXPECT_EQ(e[1]["d"], true);  // the link's target is a folder
  // json::encode() shows the whole entry at once, which also proves that a plain file has no "d".
  EXPECT_EQ(json::encode(e[3]), R"({"m":1700000000123,"n":"b.txt","s":2})");
  EXPECT_FALSE(e[4].contains("d"));  // a link to nothing is no folder
  EXPECT_EQ(e[5]["s"], 5);

  ch->text(ls("/"));
  EXPECT_NE(ch->waitText(R"("parent":"","path":"/","t":"ls")"), "");
}

TEST_F(FileChannelTest, ListingFailuresAndTheLimit) {
  ch->text(ls(root + "/missing"));
  EXPECT_EQ(ch->waitText("missing"), R"({"e":"open )" + root +
                                         R"(/missing: No such file or directory","path":")" + root +
                                         R"(/missing","t":"err"})");
  // A path that does not start at the root is refused as a bad request, with no system error in
  // the answer.
  ch->text(ls("home/ana"));
  EXPECT_EQ(ch->waitText("home/ana"), R"({"e":"neispravan zahtjev","path":"home/ana","t":"err"})");

  fs::create_directories(up + "/many");
  // The zero-padded numbers make name order equal number order. Of f00000 to f05999 the first 5000
  // must remain, so the last is f04999: the limit has to apply to the sorted names, not to
  // whichever the folder yields first.
  for (int i = 0; i < 6000; ++i) writeFile(zevrin::sprintf("%s/many/f%05d", up.c_str(), i), "");
  ch->text(ls(up + "/many"));
  auto v = json::parse(ch->waitText("\"path\":\"" + up + "/many\""));
  ASSERT_OK(v);
  ASSERT_EQ((*v)["entries"].size(), 5000u);
  EXPECT_EQ((*v)["entries"][4999]["n"], "f04999");
}

TEST_F(FileChannelTest, UploadsAreStoredWholeUnderAFreeName) {
  LogCapture log;
  // 150000 bytes go up as 150 pieces of 1000. The log shows 150000 / 1024 = 146.48 as 146 kB.
  std::string data = pattern(150000, 1);
  EXPECT_EQ(upload(1, "a.txt", data, up), R"({"id":1,"path":")" + up + R"(/a.txt","t":"done"})");
  EXPECT_EQ(readAll(up + "/a.txt"), data);
  EXPECT_EQ(fs::status(up + "/a.txt").permissions(), fs::perms(0644));
  EXPECT_TRUE(log.has("Tehničar je poslao datoteku: " + up + "/a.txt (146 kB)"));
  // The same name again: never over the first.
  EXPECT_EQ(upload(2, "a.txt", "x", up), R"({"id":2,"path":")" + up + R"(/a (2).txt","t":"done"})");
  EXPECT_EQ(readAll(up + "/a.txt"), data);
  // An empty file.
  EXPECT_EQ(upload(3, "empty", "", up), R"({"id":3,"path":")" + up + R"(/empty","t":"done"})");
  EXPECT_EQ(fs::file_size(up + "/empty"), 0u);
  // The full list also shows that no temporary file stayed behind. "a (2).txt" comes first because
  // a space sorts before a dot.
  EXPECT_EQ(namesIn(up), (std::vector<std::string>{"a (2).txt", "a.txt", "empty"}));
}

TEST_F(FileChannelTest, UploadWithoutFolderGoesToDownloads) {
  // Neither Preuzeto nor novo exists yet, so the upload has to create both levels. A folder named
  // in the request is treated differently: if missing, it is refused.
  writeFile(home + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Preuzeto/novo\"\n");
  EXPECT_EQ(upload(1, "f.txt", "abc", ""),
            R"({"id":1,"path":")" + home + R"(/Preuzeto/novo/f.txt","t":"done"})");
  EXPECT_EQ(readAll(home + "/Preuzeto/novo/f.txt"), "abc");
}

TEST_F(FileChannelTest, UploadRequestsThatAreRefused) {
  // Sizes run from 0 to 2^36 bytes, so -1 and 2^36 + 1 are refused. Number 0 is refused as well,
  // and its answer has no "id". In case 4 the path is first reduced to up + "/x", as the answer
  // shows, and that is a file, not a folder.
  struct {
    std::string request, answer;
  } cases[] = {
      {put(1, "a", -1, up), R"({"e":"neispravan zahtjev","id":1,"t":"err"})"},
      {put(2, "a", (int64_t{1} << 36) + 1, up), R"({"e":"neispravan zahtjev","id":2,"t":"err"})"},
      {put(0, "a", 1, up), R"({"e":"neispravan zahtjev","t":"err"})"},
      {put(3, "a", 1, root + "/nope/deeper"),
       R"({"e":"mapa )" + root + R"(/nope/deeper ne postoji","id":3,"t":"err"})"},
      {put(4, "a", 1, up + "/../up/x"),
       R"({"e":"mapa )" + up + R"(/x ne postoji","id":4,"t":"err"})"},
      {put(5, "a", 1, "up"), R"({"e":"neispravan zahtjev","id":5,"t":"err"})"},
  };
  writeFile(up + "/x", "not a folder");
  for (auto& c : cases) {
    ch->text(c.request);
    auto t = ch->texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), c.answer) << c.request;
  }
  EXPECT_EQ(namesIn(up), std::vector<std::string>{"x"});
  // The largest size is allowed.
  ch->text(put(6, "big", int64_t{1} << 36, up));
  ch->text(R"({"t":"cancel","id":6})");
  // Neither an accepted put nor a cancel is answered, so the count is still one answer for each
  // refused case.
  EXPECT_EQ(ch->texts().size(), std::size(cases));
}

TEST_F(FileChannelTest, FailedUploadsLeaveNothing) {
  // Two with the same number: the second is refused, the first goes on.
  ch->text(put(1, "one", 6, up));
  ch->piece(1, "abc");
  ch->text(put(1, "two", 6, up));
  EXPECT_EQ(ch->texts().back(), R"({"e":"prijenos s tim brojem već postoji","id":1,"t":"err"})");
  ch->piece(1, "def");
  ch->text(R"({"t":"end","id":1})");
  EXPECT_EQ(ch->texts().back(), R"({"id":1,"path":")" + up + R"(/one","t":"done"})");
  EXPECT_EQ(readAll(up + "/one"), "abcdef");

  // More than announced.
  ch->text(put(2, "more", 5, up));
  ch->piece(2, "123");
  ch->piece(2, "456");
  EXPECT_EQ(ch->texts().back(),
            R"({"e":"primljeno više podataka nego što je najavljeno","id":2,"t":"err"})");
  // From here on the tests compare counts, because silence is the expected result.
  size_t answers = ch->texts().size();
  ch->piece(2, "7");  // late pieces and the end of a failed upload are ignored
  ch->text(R"({"t":"end","id":2})");
  EXPECT_EQ(ch->texts().size(), answers);

  // Less than announced.
  ch->text(put(3, "less", 20, up));
  ch->piece(3, "0123456789");
  ch->text(R"({"t":"end","id":3})");
  EXPECT_EQ(ch->texts().back(), R"({"e":"primljeno 10 od 20 bajtova","id":3,"t":"err"})");

  // Cancelled.
  ch->text(put(4, "cancelled", 10, up));
  ch->piece(4, "01234");
  ch->text(R"({"t":"cancel","id":4})");
  ch->piece(4, "56789");
  ch->text(R"({"t":"end","id":4})");
  // The one extra answer belongs to the short upload. The cancel, and the piece and end that
  // follow it, add none.
  EXPECT_EQ(ch->texts().size(), answers + 1);

  // Pieces too short to carry a number, or for no transfer.
  ch->binary(std::string("\0\0\0", 3));
  ch->piece(99, "x");
  EXPECT_EQ(ch->texts().size(), answers + 1);
  EXPECT_EQ(namesIn(up), std::vector<std::string>{"one"});
}

TEST_F(FileChannelTest, CutOffUploadsLeaveNothing) {
  ch->text(put(1, "half", 10, up));
  ch->piece(1, "01234");
  ch->text(put(2, "other", 10, root));
  ch->piece(2, "01234");
  // namesIn() lists hidden files too, so the unfinished upload is visible here; otherwise the
  // empty list after the close would prove little.
  EXPECT_EQ(namesIn(up).size(), 1u);  // the hidden temporary file
  ch->fireClose();
  EXPECT_EQ(namesIn(up), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root + "/other"));
  // Nothing new starts after the close (and no answer can go out).
  ch->text(put(3, "late", 1, up));
  ch->piece(3, "x");
  ch->text(R"({"t":"end","id":3})");
  EXPECT_EQ(namesIn(up), std::vector<std::string>{});
}

TEST_F(FileChannelTest, AChannelLetGoMidUploadLeavesNothing) {
  ch->text(put(1, "half", 10, up));
  ch->piece(1, "01234");
  // ch still holds the callbacks registered on it, so they must not own the file channel: letting
  // go of fc has to be enough to end the upload and remove its temporary file.
  fc.reset();
  EXPECT_EQ(namesIn(up), std::vector<std::string>{});
}

TEST_F(FileChannelTest, HostileNamesStayInTheChosenFolder) {
  writeFile(root + "/outside.txt", "keep");
  // Both links point out of the folder, one to an existing file and one to a missing file. Writing
  // through the first would overwrite outside.txt, and creating through the second would make a
  // new file in root. Both names must count as taken.
  fs::create_symlink(root + "/outside.txt", up + "/evil");
  fs::create_symlink(root + "/made-through-link", up + "/dangling");
  // The machine may have its own /etc/x, so the test compares before and after and does not demand
  // that it be missing.
  bool etcHadX = fs::exists("/etc/x");
  auto outsideBefore = namesIn(root);
  // The cases build on each other: "../x" is stored as x, so "/etc/x", which also comes down to x,
  // becomes "x (2)". Backslashes separate folders just as slashes do, and con, a reserved device
  // name on Windows, gets a leading underscore. The name with a zero byte needs its length given,
  // or it would end after "a".
  struct {
    std::string name, stored;
  } cases[] = {
      {"../x", "x"},
      {"/etc/x", "x (2)"},
      {"a/b", "b"},
      {std::string("a\0b", 3), "a_b"},
      {"..", "_"},
      {"..\\..\\y", "y"},
      {"con.txt", "_con.txt"},
      {"evil", "evil (2)"},
      {"dangling", "dangling (2)"},
  };
  uint32_t id = 1;
  for (auto& c : cases) {
    EXPECT_EQ(
        upload(id, c.name, "bad", up),
        zevrin::sprintf(R"({"id":%u,"path":"%s/%s","t":"done"})", id, up.c_str(), c.stored.c_str()))
        << c.name;
    EXPECT_EQ(readAll(up + "/" + c.stored), "bad");
    ++id;
  }
  EXPECT_EQ(readAll(root + "/outside.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(up + "/evil"));
  EXPECT_FALSE(fs::exists(root + "/made-through-link"));
  EXPECT_EQ(namesIn(root), outsideBefore);
  EXPECT_EQ(fs::exists("/etc/x"), etcHadX);
}

TEST_F(FileChannelTest, DownloadsInPiecesOfAtMost61440Bytes) {
  LogCapture log;
  // 61440 * 5 / 2 = 153600 bytes make two full pieces and one of 30720. With 4 number bytes each,
  // the messages are 61444, 61444 and 30724 long. The start and end messages bring the total to
  // five.
  std::string data = pattern(61440 * 5 / 2, 2);
  writeFile(up + "/f.bin", data);
  writeFile(up + "/empty", "");
  ch->text(get(7, up + "/f.bin"));
  EXPECT_EQ(ch->waitText(R"("t":"end")"), R"({"id":7,"t":"end"})");
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].data, R"({"id":7,"name":"f.bin","size":153600,"t":"file"})");
  EXPECT_EQ(sent[1].data.size(), 61444u);
  EXPECT_EQ(sent[2].data.size(), 61444u);
  EXPECT_EQ(sent[3].data.size(), 30724u);
  EXPECT_EQ(received(7).first, data);
  EXPECT_TRUE(log.has("Tehničar preuzima datoteku: " + up + "/f.bin (150 kB)"));

  ch->text(get(8, up + "/empty"));
  EXPECT_NE(ch->waitText(R"({"id":8,"t":"end"})"), "");
  // An empty file is announced and ended with no piece in between.
  EXPECT_EQ(received(8).second, 0);
  EXPECT_NE(ch->waitText(R"({"id":8,"name":"empty","size":0,"t":"file"})"), "");
}

// Nobody writes to the pipe, so an ordinary blocking open for reading would hang. The refusal has
// to come without waiting for a writer.
TEST_F(FileChannelTest, DownloadRequestsThatFail) {
  ::mkfifo((up + "/pipe").c_str(), 0644);
  struct {
    std::string request, answer;
  } cases[] = {
      {get(1, up), R"({"e":"to je mapa, ne datoteka","id":1,"path":")" + up + R"(","t":"err"})"},
      {get(2, up + "/none"), R"({"e":"open )" + up +
                                 R"(/none: No such file or directory","id":2,"path":")" + up +
                                 R"(/none","t":"err"})"},
      {get(3, up + "/pipe"),
       R"({"e":"to nije obična datoteka","id":3,"path":")" + up + R"(/pipe","t":"err"})"},
      {get(4, "f.bin"), R"({"e":"neispravan zahtjev","id":4,"path":"f.bin","t":"err"})"},
  };
  for (auto& c : cases) {
    ch->text(c.request);
    EXPECT_EQ(ch->waitText(c.answer), c.answer);
  }
  // Number 0 is no transfer: no answer at all.
  size_t before = ch->sent().size();
  ch->text(get(0, up + "/none"));
  // That nothing was sent can be judged only after the task has ended.
  waitTasks();
  EXPECT_EQ(ch->sent().size(), before);
}

TEST_F(FileChannelTest, AFileThatGrowsWhileSentFails) {
  writeFile(up + "/grows", pattern(100000, 3));
  bool once = false;
  // The hook runs on the sending thread after a piece is recorded, so it is set before the
  // request. The 100000 bytes need two pieces; after the first, 4 bytes are appended, and the file
  // no longer has its announced size. exchange() returns the old value, so this happens once.
  ch->onBinary = [&](std::string_view) {
    if (std::exchange(once, true)) return;
    std::ofstream(up + "/grows", std::ios::app) << "more";
  };
  ch->text(get(1, up + "/grows"));
  EXPECT_EQ(ch->waitText("\"err\""),
            R"({"e":"datoteka se promijenila tijekom slanja","id":1,"path":")" + up +
                R"(/grows","t":"err"})");
}

TEST_F(FileChannelTest, DownloadsWaitForTheChannelToDrain) {
  std::string data = pattern(8 << 20, 4);
  writeFile(up + "/big", data);
  ch->autoDrain = false;
  ch->text(get(1, up + "/big"));
  // Nobody drains: the download stops at the high-water mark.
  ASSERT_TRUE(ch->waitBuffered(kHighWater));
  // The pause gives a sender that ignores the mark time to run past it. One message of 61440 + 4
  // bytes may go out while the buffer is just below the mark, hence the allowance of 61444.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(ch->bufferedAmount(), kHighWater + 61444);
  // Drained in steps, it runs to the end without ever queueing more.
  std::atomic<bool> done{false};
  // drain() fires the low event when the buffer falls from above the threshold to it or below, and
  // that lets the waiting download go on.
  std::thread drainer([&] {
    while (!done) {
      ch->drain(65536);
      std::this_thread::sleep_for(200us);
    }
  });
  std::string end = ch->waitText(R"("t":"end")", 60s);
  // The thread must be stopped and joined even if no end came within 60 s, since destroying a
  // joinable std::thread terminates the process.
  done = true;
  drainer.join();
  EXPECT_EQ(end, R"({"id":1,"t":"end"})");
  EXPECT_LE(ch->maxBuffered(), kHighWater + 61444);
  EXPECT_EQ(received(1).first, data);
}

TEST_F(FileChannelTest, ALargeDownloadIsNeverHeldInMemory) {
  const int64_t size = int64_t{200} << 20;
  { std::ofstream(up + "/large"); }
  fs::resize_file(up + "/large", size);  // sparse: reading it costs no disk
  // Keeping the pieces would store 200 MiB in the test's own channel and drown what is being
  // measured.
  ch->keepBinary = false;
  // The size is read and the peak reset before the request, so that the difference covers the
  // download alone.
  int64_t before = residentBytes("VmRSS:");
  resetPeak();
  ch->text(get(1, up + "/large"));
  EXPECT_EQ(ch->waitText(R"("t":"end")", 120s), R"({"id":1,"t":"end"})");
  int64_t peak = residentBytes("VmHWM:");
  // Rounding up gives 209715200 / 61440 = 3414 pieces, each with 4 number bytes, so 13656 bytes
  // are added to the contents.
  EXPECT_EQ(ch->binaryBytes(), size + 4 * ((size + 61439) / 61440));
  EXPECT_LT(peak - before, 32 << 20)
      << "a 200 MiB download grew the process by " << (peak - before) / (1 << 20) << " MiB";
}

TEST_F(FileChannelTest, TwoDownloadsAtOnce) {
  // The first file must be larger than kHighWater, or the buffer would not reach the mark and the
  // first download would not be held up when the second is requested.
  std::string a = pattern(3 << 20, 5), b = pattern(300000, 6);
  writeFile(up + "/a", a);
  writeFile(up + "/b", b);
  ch->autoDrain = false;
  ch->text(get(1, up + "/a"));
  ASSERT_TRUE(ch->waitBuffered(kHighWater));
  ch->text(get(2, up + "/b"));
  // The start message can go out although the buffer is full, because the scripted channel counts
  // binary messages alone towards its buffered amount.
  ASSERT_NE(ch->waitText(R"("id":2,"name":"b")"), "");
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    while (!done) {
      ch->drain(1 << 20);
      std::this_thread::sleep_for(1ms);
    }
  });
  ch->waitText(R"({"id":1,"t":"end"})", 60s);
  ch->waitText(R"({"id":2,"t":"end"})", 60s);
  done = true;
  drainer.join();
  EXPECT_EQ(received(1).first, a);
  EXPECT_EQ(received(2).first, b);
  // The second started while the first was still sending.
  auto t = ch->texts();
  // Gives the position of a message in the order sent, or t.size() if it is not there.
  auto at = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
  EXPECT_LT(at(R"({"id":2,"name":"b","size":300000,"t":"file"})"), at(R"({"id":1,"t":"end"})"));
}

TEST_F(FileChannelTest, CancelAndCloseStopDownloadsSilently) {
  writeFile(up + "/big", pattern(4 << 20, 7));
  ch->autoDrain = false;
  ch->text(get(1, up + "/big"));
  ASSERT_TRUE(ch->waitBuffered(kHighWater));
  // The download is waiting for a low event that does not come, so the cancel itself has to wake
  // it; otherwise waitTasks() would fail after 10 s.
  ch->text(R"({"t":"cancel","id":1})");
  waitTasks();
  size_t sent = ch->sent().size();
  // drain() limits the amount to what is buffered, so this empties the buffer and fires the low
  // event. A cancelled download must not start sending again on it. The empty buffer also makes
  // the next waitBuffered() depend on the second download.
  ch->drain(UINT64_MAX);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ch->sent().size(), sent);
  // With a limit of 0 ms waitText() just looks through what has already been sent.
  EXPECT_EQ(ch->waitText(R"("t":"end")", 0ms), "");
  EXPECT_EQ(ch->waitText(R"("t":"err")", 0ms), "");

  ch->text(get(2, up + "/big"));
  ASSERT_TRUE(ch->waitBuffered(kHighWater));
  ch->fireClose();
  waitTasks();
  EXPECT_EQ(ch->waitText(R"("t":"end")", 0ms), "");
  EXPECT_EQ(ch->waitText(R"("t":"err")", 0ms), "");
  // After the close a new download ends at once, unanswered.
  ch->text(get(3, up + "/big"));
  waitTasks();
  EXPECT_EQ(received(3).second, 0);
}

TEST_F(FileChannelTest, NobodyAtTheConsole) {
  setLookup(errNobodyLoggedOn());
  writeFile(up + "/f", "x");
  ch->text(ls(up));
  EXPECT_EQ(ch->waitText("nitko"),
            R"({"e":"nitko nije prijavljen na računalo","path":")" + up + R"(","t":"err"})");
  ch->text(get(1, up + "/f"));
  // It waits for the number and not for "nitko", which the listing's answer already contains.
  EXPECT_EQ(
      ch->waitText(R"("id":1)"),
      R"({"e":"nitko nije prijavljen na računalo","id":1,"path":")" + up + R"(/f","t":"err"})");
  ch->text(put(2, "g", 1, up));
  EXPECT_EQ(ch->texts().back(), R"({"e":"nitko nije prijavljen na računalo","id":2,"t":"err"})");
  // The start page still shows the drives.
  ch->text(ls(""));
  EXPECT_EQ(ch->waitText("places"),
            R"j({"entries":[],"path":"","places":[{"n":"Lokalni disk (/)","p":"/"}],"t":"ls"})j");
  // The refused put has left no file, not even a temporary one.
  EXPECT_EQ(namesIn(up), std::vector<std::string>{"f"});
}
