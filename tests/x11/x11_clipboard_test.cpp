// The clipboard thread on the X11 clipboard of a private Xvfb, with the
// project's test client (zevrin-x11-clip) as the other X client: texts both
// ways, their encodings, INCR transfers of several megabytes (the server's
// request limit is set to 4 MB, the least that Xvfb takes, so that they must
// go in steps), the selection conventions, and peers that stop half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clip/clipboard_thread.h"
#include "platform/x11/x11_clipboard.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "x11/xvfb.h"

extern char** environ;

namespace zevrin {
namespace {

using namespace std::chrono_literals;

std::string clientBinary() {
  const char* dir = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/bin/zevrin-x11-clip";
}

// One run of the test client, its output read line by line.
class ClipClient {
 public:
  ClipClient(const std::string& display, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {clientBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ClipClient() {
    kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // The first line of the output that matches re, waiting at most limit.
  std::optional<std::string> waitLine(const std::string& re,
                                      std::chrono::milliseconds limit = 20s) {
    std::regex rx(re);
    auto until = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0;; ++i) {
      while (i >= lines_.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(left)) return std::nullopt;
      }
      if (std::regex_search(lines_[i], rx)) return lines_[i];
    }
  }
  std::string output() const {
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all + partial_;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  bool readMore(std::chrono::milliseconds left) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    partial_.append(buf, size_t(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
};

// The texts that reach a subscriber, in order.
class Received {
 public:
  void add(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu_);
    texts_.push_back(t);
    cv_.notify_all();
  }
  // The next text, waiting at most limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !texts_.empty(); })) return std::nullopt;
    std::string t = std::move(texts_.front());
    texts_.pop_front();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Several megabytes of text of mixed widths (two-, three- and four-byte
// characters, numbered lines) whose UTF-16 form stays under the 4 MiB block
// that the clipboard reads.
std::string bigText(size_t atLeast) {
  std::string t;
  for (int line = 0; t.size() < atLeast; ++line) {
    for (int i = 0; i < 100; ++i) t += "Š中文字符串測試😀";
    t += std::to_string(line) + "\n";
  }
  return t;
}

const std::string kMixed = "Čćđšž – ∑ € 中文 😀 𝄞 <&> \"\\\t\n kraj";

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new testing::Xvfb;
    // "-maxbigreqsize 1" makes a request limit of 4 MB (Xvfb counts it in
    // words): larger texts must go in INCR steps.
    if (!xvfb->start(320, 240, -1, 24, true, {"-maxbigreqsize", "1"})) {
      delete xvfb;
      xvfb = nullptr;
    }
    tmp = new testsupport::TempDir("clip");
    dir = tmp->path();
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
    delete tmp;
    tmp = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
    start(1000ms);
  }

  void start(std::chrono::milliseconds transferTimeout) {
    stop = nullptr;
    thread.reset();
    X11ClipboardOptions o;
    o.display = xvfb->name();
    o.transferTimeout = transferTimeout;
    clip = std::make_shared<X11Clipboard>(o);
    thread = std::make_unique<clipboardThread>(clip);
    auto s = thread->watch([this](const std::string& t) { got.add(t); });
    ASSERT_OK(s);
    stop = *s;
  }

  // A file with the given bytes, for the test client.
  std::string file(const std::string& bytes) {
    std::string path = dir + "/t" + std::to_string(++files);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string outFile() { return dir + "/out" + std::to_string(++files); }

  ClipClient client(const std::vector<std::string>& args) { return ClipClient(xvfb->name(), args); }

  // Another client copies bytes as type; returns once it owns the selection.
  std::unique_ptr<ClipClient> copy(const std::string& bytes,
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"own", file(bytes)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = std::make_unique<ClipClient>(xvfb->name(), args);
    EXPECT_TRUE(c->waitLine("^owned$")) << c->output();
    return c;
  }

  // Waits until no transfer is under way; false after limit.
  bool quiet(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (clip->transfersUnderWay() != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static testing::Xvfb* xvfb;
  static testsupport::TempDir* tmp;
  static std::string dir;
  int files = 0;
  Received got;
  std::shared_ptr<X11Clipboard> clip;
  std::unique_ptr<clipboardThread> thread;
  clipboardThread::StopFn stop;
};

testing::Xvfb* X11ClipboardTest::xvfb = nullptr;
testsupport::TempDir* X11ClipboardTest::tmp = nullptr;
std::string X11ClipboardTest::dir;

TEST_F(X11ClipboardTest, TextCopiedByAnotherClientReachesTheSubscriber) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"UTF8_STRING", kMixed, {}, kMixed},
      {"Latin-1 STRING",
       "Gr\xFC\xDF"
       "e, \xA9 \xE9t\xE9",
       {"-type", "STRING"},
       "Grüße, © été"},
      {"TEXT answered as STRING",
       "Gr\xFC\xDF"
       "e",
       {"-type", "TEXT", "-as", "STRING"},
       "Grüße"},
      {"TEXT answered as UTF8_STRING", "Ž😀", {"-type", "TEXT", "-as", "UTF8_STRING"}, "Ž😀"},
      // The clipboard's text ends at a NUL; broken sequences become U+FFFD.
      {"with a NUL", std::string("ab\0cd", 5), {}, "ab"},
      {"broken UTF-8", "a\xFF\xC3", {}, "a\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = copy(c.bytes, c.args);
    EXPECT_EQ(got.next(), c.want) << owner->output();
  }
}

TEST_F(X11ClipboardTest, WrittenTextIsPastedByAnotherClient) {
  struct Case {
    std::string text, target, type, bytes;
  };
  const Case cases[] = {
      {kMixed, "UTF8_STRING", "UTF8_STRING", kMixed},
      {"Grüße, © été", "STRING", "STRING",
       "Gr\xFC\xDF"
       "e, \xA9 \xE9t\xE9"},
      {"Grüße", "TEXT", "STRING",
       "Gr\xFC\xDF"
       "e"},
      {"Đuro 😀", "TEXT", "UTF8_STRING", "Đuro 😀"},
      // Characters outside Latin-1 cannot be written as STRING.
      {"Đuro 😀", "STRING", "STRING", "?uro ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.text);
    ASSERT_OK(thread->write(c.text));
    std::string out = outFile();
    auto reader = client({"get", out, "-target", c.target});
    auto line = reader.waitLine("^(got|refused|timeout)");
    ASSERT_TRUE(line) << reader.output();
    EXPECT_EQ(*line, "got " + c.type + " " + std::to_string(c.bytes.size()));
    EXPECT_EQ(readAll(out), c.bytes);
  }
}

TEST_F(X11ClipboardTest, TheSelectionConventionsForOtherTargets) {
  ASSERT_OK(thread->write("tekst"));
  auto targets = client({"targets"});
  EXPECT_EQ(targets.waitLine("^(targets|refused|timeout)"),
            "targets TARGETS TIMESTAMP UTF8_STRING STRING TEXT");
  // MULTIPLE may be refused, and is; so is a target that is not text.
  for (const char* target : {"MULTIPLE", "image/png"}) {
    auto c = client({"get", outFile(), "-target", target});
    EXPECT_EQ(c.waitLine("^(got|refused|timeout)"), "refused") << target;
  }
}

TEST_F(X11ClipboardTest, TheAgentsOwnWriteDoesNotComeBack) {
  ASSERT_OK(thread->write("od tehničara"));
  auto owner = copy("s računala");
  // Had the write been reported, it would have come first.
  EXPECT_EQ(got.next(), "s računala");
  ASSERT_OK(thread->write("opet od tehničara"));
  auto second = copy("opet s računala");
  EXPECT_EQ(got.next(), "opet s računala");
}

TEST_F(X11ClipboardTest, FiveMegabytesBothWaysInIncrSteps) {
  const std::string text = bigText(5u << 20);

  // From another client: the test client's chunks follow the server's limit.
  auto owner = copy(text);
  auto received = got.next(60s);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == text) << "received " << received->size() << " of " << text.size();
  EXPECT_TRUE(owner->waitLine("^incr UTF8_STRING$", 1s)) << owner->output();

  // To another client.
  ASSERT_OK(thread->write(text));
  std::string out = outFile();
  auto reader = client({"get", out});
  EXPECT_TRUE(reader.waitLine("^got UTF8_STRING " + std::to_string(text.size()) + "$", 60s))
      << reader.output();
  EXPECT_TRUE(reader.waitLine("^incr$", 1s)) << "not sent in INCR steps";
  EXPECT_TRUE(readAll(out) == text);
}

TEST_F(X11ClipboardTest, TextsTooLargeOrWithoutCharactersAreNotPassedOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> args;
    const char* done;  // the owner's line once the transfer is over
  };
  const Case cases[] = {
      // 5 MiB of ASCII is a 10 MiB UTF-16 block.
      {"too large", std::string(5u << 20, 'a'), {}, "^sent UTF8_STRING 5242880$"},
      {"an image only", "\x89PNG", {"-type", "image/png"}, "^refused TEXT$"},
      {"empty", "", {}, "^sent UTF8_STRING 0$"},
      {"only a NUL", std::string(1, '\0'), {}, "^sent UTF8_STRING 1$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = copy(c.bytes, c.args);
    ASSERT_TRUE(owner->waitLine(c.done)) << owner->output();
    auto next = copy("mali");
    EXPECT_EQ(got.next(), "mali");
  }
}

TEST_F(X11ClipboardTest, AnOwnerThatStopsAnsweringIsGivenUp) {
  const std::string text = bigText(5u << 20);
  struct Case {
    const char* stall;
    const char* line;
  };
  for (const Case& c : {Case{"1", "^stalled UTF8_STRING$"}, Case{"0", "^ignored UTF8_STRING$"}}) {
    SCOPED_TRACE(c.stall);
    auto owner = copy(text, {"-stall", c.stall});
    ASSERT_TRUE(owner->waitLine(c.line)) << owner->output();
    EXPECT_TRUE(quiet()) << "the read never timed out";
    // The clipboard goes on working.
    auto next = copy("dalje");
    EXPECT_EQ(got.next(), "dalje");
  }
}

TEST_F(X11ClipboardTest, ARequestorThatStopsTakingChunksIsGivenUp) {
  const std::string text = bigText(5u << 20);
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool kill;
  };
  const Case cases[] = {
      {"it times out", 1000ms, false},
      // With a time-out too long for the test, only its window's end frees it.
      {"its window goes", 3600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.timeout);
    ASSERT_OK(thread->write(text));
    auto stalled = client({"get", outFile(), "-stall", "1"});
    ASSERT_TRUE(stalled.waitLine("^stalled$")) << stalled.output();
    // Another requestor is served meanwhile.
    std::string out = outFile();
    auto reader = client({"get", out});
    EXPECT_TRUE(reader.waitLine("^got UTF8_STRING " + std::to_string(text.size()) + "$"))
        << reader.output();
    EXPECT_TRUE(readAll(out) == text);
    if (c.kill) stalled.kill();
    EXPECT_TRUE(quiet()) << "the transfer to the stalled requestor never ended";
  }
}

TEST(X11ClipboardStart, AFailedStartIsKeptAndReturnedByEveryUse) {
  X11ClipboardOptions o;
  o.display = ":4091";  // no server there
  clipboardThread t(std::make_shared<X11Clipboard>(o));
  auto w = t.watch([](const std::string&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "XOpenDisplay \":4091\" nije uspio");
  Error e = t.write("x");
  EXPECT_TRUE(e.is(w.error())) << e.text();
}

TEST(X11ClipboardStart, WritesFailOnceTheServerIsGone) {
  testing::Xvfb x;
  ASSERT_TRUE(x.start(320, 240));
  X11ClipboardOptions o;
  o.display = x.name();
  auto clip = std::make_shared<X11Clipboard>(o);
  clipboardThread t(clip);
  ASSERT_OK(t.write("prije"));
  x.stop();
  // The loop ends with the connection; a write gets an error, not a hang.
  Error e = t.write("poslije");
  EXPECT_FALSE(e.ok());
}

}  // namespace
}  // namespace zevrin
