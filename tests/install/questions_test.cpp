// The yes/no question of install and uninstall and where results go: a box
// when the process shows its results in windows, the terminal when no box
// can be shown, nothing asked where nobody can answer; and the uninstall
// command's choice of asking by its flags and the process's mode, where
// nobody to ask removes nothing. No
// display is needed: the boxes are the test's own.
#include "install/user_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "install/commands.h"
#include "install/layout.h"
#include "registry/linux/file_registry.h"
#include "support/expect_ok.h"
#include "temp_env.h"

namespace zevrin::install {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const Error& errNoBox() {
  static const Error e = Error::make("nema grafičkog zaslona za poruku");
  return e;
}

// Yes and No are the answers of a box that opens. NoDisplay has the box functions set but failing,
// while None leaves them unset; the code under test must fall back in both cases.
enum class Box { Yes, No, NoDisplay, None };

// A UserIo whose boxes answer as told and whose streams are strings.
struct TestIo {
  // io keeps pointers to this object's streams, and the box functions capture this. A copy of io
  // therefore still reads and records here, and the TestIo must stay in place and outlive each
  // copy.
  TestIo(Box box, bool terminal, const std::string& typed) : in(typed) {
    io.terminal = terminal;
    io.in = &in;
    io.out = &out;
    io.err = &err;
    if (box != Box::None) {
      io.questionBox = [this, box](const std::string& q) -> Result<bool> {
        // The question is recorded before the display is considered, so an attempt that fails with
        // NoDisplay still counts as asked.
        asked.push_back(q);
        if (box == Box::NoDisplay) return errNoBox();
        return box == Box::Yes;
      };
      io.infoBox = [this, box](const std::string& t) {
        shown.push_back(t);
        // False tells the caller that no box appeared and the text has to go elsewhere; the text
        // is recorded in either case.
        return box != Box::NoDisplay;
      };
    }
  }
  UserIo io;
  std::istringstream in;
  std::ostringstream out, err;
  std::vector<std::string> asked, shown;
};

TEST(Questions, ABoxThenTheTerminalThenNobody) {
  struct {
    Box box;
    bool terminal;
    std::string typed;
    Answer want;
    bool onTerminal;
  } cases[] = {
      {Box::Yes, true, "ne\n", Answer::Yes, false},
      {Box::No, true, "da\n", Answer::No, false},
      {Box::NoDisplay, true, "da\n", Answer::Yes, true},
      {Box::NoDisplay, true, "  D \n", Answer::Yes, true},
      {Box::NoDisplay, true, "ne\n", Answer::No, true},
      {Box::NoDisplay, true, "yes\n", Answer::No, true},
      {Box::NoDisplay, true, "", Answer::No, true},
      {Box::None, true, "Da", Answer::Yes, true},
      {Box::NoDisplay, false, "da\n", Answer::NotAsked, false},
      {Box::None, false, "da\n", Answer::NotAsked, false},
  };
  // Where a box answers, the typed text says the opposite, which proves that the box wins. On the
  // terminal "da" and "d" mean yes whatever their case and surrounding blanks: "  D " gives Yes.
  // Other text such as "yes", or the end of input, gives No. Without a box or a terminal the
  // waiting "da" is not read as consent, and the result is NotAsked.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.box) << " terminal " << c.terminal << " typed " << c.typed);
    TestIo t(c.box, c.terminal, c.typed);
    EXPECT_EQ(askYesNo(t.io, "Ukloniti?"), c.want);
    // The question goes to the error stream, which keeps standard output free for results.
    EXPECT_EQ(t.err.str(), c.onTerminal ? "Ukloniti?\n(da/ne) " : "");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(Questions, ResultsGoToABoxOnlyInWindowModeAndOtherwiseToStandardOutput) {
  struct {
    bool gui;
    Box box;
    std::string out;
  } cases[] = {
      {true, Box::Yes, ""},
      {true, Box::NoDisplay, "Gotovo.\n"},
      {true, Box::None, "Gotovo.\n"},
      {false, Box::Yes, "Gotovo.\n"},
  };
  for (const auto& c : cases) {
    TestIo t(c.box, true, "");
    t.io.guiMessages = c.gui;
    report(t.io, "Gotovo.");
    EXPECT_EQ(t.out.str(), c.out);
    // With NoDisplay in window mode the box is tried once and recorded, then the text goes to
    // standard output as well. That case has one entry in shown and "Gotovo.\n" in out.
    EXPECT_EQ(t.shown.size(), c.gui && c.box != Box::None ? 1u : 0u);
  }
}

// A service manager without the service, that counts the removals.
class NoService : public ServiceControl {
 public:
  std::string name() const override { return "ZevrinAgent"; }
  Error install(const ServiceSpec&) override { return {}; }
  Error setRecovery() override { return {}; }
  Result<bool> recoveryIntact() override { return errNoService(); }
  Error start() override { return {}; }
  Error sendStop() override { return {}; }
  Result<ServiceQuery> query() override { return ServiceQuery{}; }
  // Succeeds without a service and only counts, so a case can tell a confirmed removal (1) from a
  // refused one (0).
  Error remove() override {
    ++removed;
    return {};
  }
  int removed = 0;
};

TEST(Questions, UninstallAsksInWindowModeUnlessSilent) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs administrator rights";
  const std::string question =
      "Ukloniti Zevrin agent s ovog računala?\nTehničari se više neće moći spojiti.";
  struct {
    const char* name;
    bool gui;
    bool console;
    std::vector<std::string> args;
    Box box;
    bool terminal;
    std::string typed;
    // True when the box function was called, even if no box could open; a question put only on the
    // terminal would not set it.
    bool asked;
    bool removed;
  } cases[] = {
      {"console", false, true, {}, Box::Yes, true, "", false, true},
      {"windows, No", true, true, {}, Box::No, false, "", true, false},
      {"windows, Yes", true, true, {}, Box::Yes, false, "", true, true},
      {"windows, silent", true, true, {"-silent"}, Box::No, false, "", false, true},
      {"elevated without console", false, false, {"-elevated"}, Box::No, false, "", true, false},
      {"elevated with console", false, true, {"-elevated"}, Box::No, false, "", false, true},
      {"no display, terminal ne", true, true, {}, Box::NoDisplay, true, "ne\n", true, false},
      {"no display, terminal da", true, true, {}, Box::NoDisplay, true, "da\n", true, true},
      {"nobody to ask", true, false, {}, Box::NoDisplay, false, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders and store, so a removal in one case cannot decide the next,
    // and the real installation folders stay out of reach.
    TempDir dir;
    ScopedEnv programs("ZEVRIN_PROGRAM_FILES", dir.file("programs"));
    ScopedEnv run("ZEVRIN_RUN_DIR", dir.file("run"));
    registry::FileRegistry reg(dir.file("registry"));
    // This key is the visible trace of an installation: it must survive when the answer is no and
    // be gone after a removal.
    ASSERT_OK(reg.setText(registry::kProductKey, "DeviceID", "123456789"));
    NoService services;
    TestIo t(c.box, c.terminal, c.typed);
    CommandEnv env;
    env.registry = &reg;
    env.services = &services;
    env.io = t.io;
    // The mode is set on the copy in env, after the assignment from t.io; set before it, it would
    // be overwritten.
    env.io.guiMessages = c.gui;
    env.io.consoleReady = c.console;
    Error err = cmdUninstall(c.args, env);
    // Where nobody could be asked, nothing changes and the error says why.
    const bool unasked = c.gui && !c.terminal && c.box == Box::NoDisplay;
    if (unasked)
      EXPECT_EQ(err.text(),
                "uklanjanje nije potvrđeno: nema prozora ni terminala za pitanje (bez pitanja: "
                "-silent)");
    else
      EXPECT_OK(err);
    EXPECT_EQ(!t.asked.empty(), c.asked);
    if (!t.asked.empty()) {
      EXPECT_EQ(t.asked[0], question);
    }
    EXPECT_EQ(services.removed, c.removed ? 1 : 0);
    EXPECT_EQ(reg.keyExists(registry::kProductKey).value(), !c.removed);
    const bool silent = !c.args.empty() && c.args[0] == "-silent";
    // The closing message may arrive on standard output, with a newline, or as the last box,
    // without one. After "no display, terminal da" it is in both, because the failed box is
    // recorded too.
    const bool reported =
        t.out.str() == "Zevrin agent je uklonjen s ovog računala.\n" ||
        (!t.shown.empty() && t.shown.back() == "Zevrin agent je uklonjen s ovog računala.");
    // A silent removal succeeds without the message, and a refused one must not claim success.
    EXPECT_EQ(reported, c.removed && !silent);
  }
}

}  // namespace
}  // namespace zevrin::install
