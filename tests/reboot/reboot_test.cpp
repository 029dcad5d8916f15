// The restart notice, the decision on "reboot" requests over the test
// rebooter, and the meaning of shutdown's recorded outputs and exit codes.
#include "reboot/reboot.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "reboot/linux/systemd_rebooter.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"

namespace zevrin::reboot {
namespace {

using testsupport::LogCapture;

// The delay is worded as "odmah" for 0, in minutes when it is a whole number of them (120 gives 2
// min) and otherwise in seconds (90 stays 90 s). An empty technician drops the sentence on the
// origin.
TEST(RebootMessage, TimeAndOrigin) {
  struct Case {
    int64_t seconds;
    const char* technician;
    const char* notice;
  };
  const Case cases[] = {
      {0, "", "Računalo će se ponovno pokrenuti odmah. Spremite otvorene dokumente."},
      {120, "Ivo Ivić",
       "Računalo će se ponovno pokrenuti za 2 min. Pokrenuo ga je Ivo Ivić (udaljena podrška)."
       " Spremite otvorene dokumente."},
      {90, "", "Računalo će se ponovno pokrenuti za 90 s. Spremite otvorene dokumente."},
      {59, "", "Računalo će se ponovno pokrenuti za 59 s. Spremite otvorene dokumente."},
      {600, "", "Računalo će se ponovno pokrenuti za 10 min. Spremite otvorene dokumente."},
  };
  for (const auto& c : cases) EXPECT_EQ(rebootMessage(c.seconds, c.technician), c.notice);

  // At most 500 characters, counted as characters, not bytes.
  std::string name;
  // Each letter takes two bytes in UTF-8, so a limit counted in bytes would give a different
  // length.
  for (int i = 0; i < 600; i++) name += "ž";
  std::string long_ = rebootMessage(60, name);
  EXPECT_EQ(codePoints(long_), 500u);
  // The text before the name has 58 characters, which leaves room for 442 of the 600 letters; the
  // closing sentences are cut off.
  EXPECT_EQ(long_.rfind("Računalo će se ponovno pokrenuti za 1 min. Pokrenuo ga je žž", 0), 0u);
  // The last two bytes must form one whole letter, so the cut never splits a character.
  EXPECT_EQ(long_.substr(long_.size() - 2), "ž");
}

// Runs the requests in order against one FakeRebooter, so later cases depend on what earlier ones
// left scheduled. Reordering or inserting a case changes the expected errors and call counts after
// it.
TEST(HandleReboot, DecisionsRepliesAndLogLines) {
  // quick differs from service only in the first flag, and that alone gets it refused.
  const RebootMode service{false, true, false}, portable{}, quick{true, true, false},
      demo{false, false, true};
  struct Case {
    const char* what;
    RebootMode mode;
    // In order: technician, delay in seconds, and whether this is a cancel.
    RebootRequest req;
    const char* error;  // "" for ok
    std::vector<std::string> log;
    // The total since the first case, not the calls of this case alone.
    size_t calls;  // on the rebooter
  };
  // The cases keep pointers into this string, so it must outlive them.
  const std::string refused = "restart radi samo stalni (instalirani) agent";
  // The first six cases stop before the rebooter and keep the count at 0. "negative" is a cancel
  // and still fails on its delay, and the demo with 700 s is refused like a real agent, so the
  // delay is checked ahead of both. From "nothing to cancel" on, each request adds one call, even
  // when the rebooter refuses it. "now" leaves the fake going down, so only "after that" can
  // follow it.
  const std::vector<Case> cases = {
      {"portable", portable, {"Ivo", 60, false}, refused.c_str(), {"Restart: " + refused}, 0},
      {"one-time", quick, {"Ivo", 60, false}, refused.c_str(), {"Restart: " + refused}, 0},
      {"too long",
       service,
       {"Ivo", 601, false},
       "neispravna odgoda 601 s",
       {"Restart: neispravna odgoda 601 s"},
       0},
      {"negative",
       service,
       {"Ivo", -1, true},
       "neispravna odgoda -1 s",
       {"Restart: neispravna odgoda -1 s"},
       0},
      {"demo",
       demo,
       {"Ivo", 30, true},
       "",
       {"Demo: restart zatražio Ivo (odgoda 30 s, otkazivanje true) – ništa se ne radi"},
       0},
      {"demo checks the delay too",
       demo,
       {"Ivo", 700, false},
       "neispravna odgoda 700 s",
       {"Restart: neispravna odgoda 700 s"},
       0},
      {"nothing to cancel",
       service,
       {"Ana", 0, true},
       "nema zakazanog restarta",
       {"Restart otkazuje Ana", "Restart: nema zakazanog restarta"},
       1},
      {"schedule",
       service,
       {"Ivo", 120, false},
       "",
       {"Restart računala zatražio Ivo (odgoda 120 s)"},
       2},
      {"second one",
       service,
       {"Ivo", 600, false},
       "restart ili gašenje je već zakazano",
       {"Restart računala zatražio Ivo (odgoda 600 s)",
        "Restart: restart ili gašenje je već zakazano"},
       3},
      {"cancel", service, {"Ana", 0, true}, "", {"Restart otkazuje Ana"}, 4},
      {"now", service, {"", 0, false}, "", {"Restart računala zatražio  (odgoda 0 s)"}, 5},
      {"after that",
       service,
       {"", 5, false},
       "računalo se već gasi",
       {"Restart računala zatražio  (odgoda 5 s)", "Restart: računalo se već gasi"},
       6},
  };
  FakeRebooter r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so the messages compared are its own, in order and with no
    // extra ones.
    LogCapture log;
    Error e = handleReboot(c.req, c.mode, r);
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(r.calls().size(), c.calls);
  }
  auto calls = r.calls();
  // Index 0 is the cancel that found nothing; 1 is "schedule" and 4 is "now".
  EXPECT_EQ(calls[1].op, "rebootSystem");
  EXPECT_EQ(calls[1].seconds, 120);
  EXPECT_EQ(calls[1].notice, rebootMessage(120, "Ivo"));
  EXPECT_EQ(calls[4].notice, rebootMessage(0, ""));

  // A separate rebooter, as the first one is already going down. Its refusal must come back as the
  // shared error and leave nothing scheduled.
  FakeRebooter refusing;
  refusing.refuse(true);
  LogCapture log;
  Error e = handleReboot({"Ivo", 60, false}, service, refusing);
  EXPECT_TRUE(e.is(errNoPermission()));
  EXPECT_FALSE(refusing.scheduled());
}

// shutdown takes whole minutes, so seconds are rounded up and the restart is never earlier than
// asked: 60 gives +1, 61 gives +2. Only 0 becomes "now"; 1 s already waits a minute.
TEST(Shutdown, Arguments) {
  struct Case {
    int64_t seconds;
    const char* when;
  };
  for (const Case& c : {Case{0, "now"}, Case{1, "+1"}, Case{60, "+1"}, Case{61, "+2"},
                        Case{90, "+2"}, Case{120, "+2"}, Case{600, "+10"}}) {
    // shutdown reads the time before the wall message, so this order matters.
    EXPECT_EQ(restartArguments(c.seconds, "obavijest"),
              (std::vector<std::string>{"-r", c.when, "obavijest"}))
        << c.seconds;
  }
  EXPECT_EQ(kCancelArguments, std::vector<std::string>{"-c"});
}

// Outputs of systemd 252's shutdown as recorded in the systemd box.
TEST(Shutdown, RecordedOutcomes) {
  struct Case {
    const char* what;
    ProcessOutcome run;
    // With nullptr only the text is compared.
    const Error* shared;  // the shared error expected, or nullptr
    const char* text;     // the text expected
  };
  auto run = [](int code, const char* out, int sig = 0) {
    ProcessOutcome o;
    o.exitCode = code;
    o.signal = sig;
    o.output = out;
    return o;
  };
  // Exit code 0 is a success whatever was printed. On failure the output decides: both kinds of
  // refusal give the same shared error, while an unknown text is quoted with its exit code,
  // without the final newline. Empty output becomes "bez poruke", and a signal is reported in
  // place of the exit code, here -1.
  const Case cases[] = {
      {"scheduled",
       run(0, "Reboot scheduled for Sat 2026-12-19 08:01:42 UTC, use 'shutdown -c' to cancel.\n"),
       nullptr, ""},
      {"cancelled", run(0, ""), nullptr, ""},
      {"polkit refused an ordinary user",
       run(1,
           "Failed to set wall message, ignoring: Interactive authentication required.\n"
           "Failed to schedule shutdown: Interactive authentication required.\n"),
       &errNoPermission(), "nema ovlasti za restart"},
      {"the bus refused", run(1, "Failed to schedule shutdown: Access denied\n"),
       &errNoPermission(), "nema ovlasti za restart"},
      {"already going down",
       run(1,
           "Call to Reboot failed: There's already a shutdown or sleep operation in "
           "progress\n"),
       &errShuttingDown(), "računalo se već gasi"},
      {"no bus", run(1, "Failed to connect to bus: No such file or directory\n"), nullptr,
       "shutdown: greška 1 (Failed to connect to bus: No such file or directory)"},
      {"silent failure", run(3, ""), nullptr, "shutdown: greška 3 (bez poruke)"},
      {"killed", run(-1, "", 9), nullptr, "shutdown: prekinut signalom 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = shutdownOutcome(c.run);
    EXPECT_EQ(e.text(), c.text);
    if (c.shared != nullptr) {
      // Callers can tell errors apart with is(), so the right text alone is not enough.
      EXPECT_TRUE(e.is(*c.shared));
    }
  }
}

// When the program never ran there is no exit code to interpret, so the error carries the path and
// the system's own text instead of the "shutdown: greška" form.
TEST(Shutdown, AProgramThatCannotStartGivesTheSystemsError) {
  Error e = runShutdown("/nonexistent/shutdown", {"-c"});
  EXPECT_EQ(e.text(), "/nonexistent/shutdown: No such file or directory");
}

}  // namespace
}  // namespace zevrin::reboot
