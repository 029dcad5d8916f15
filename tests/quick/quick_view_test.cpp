// The status window's texts for each state of the helper, in the order in
// which the rules apply, and the lists of connected technicians.
#include <gtest/gtest.h>

#include <ctime>

#include "quick/quick_view.h"

namespace zevrin::quick {
namespace {

using namespace std::chrono_literals;

// Today at h:m in local time.
std::chrono::system_clock::time_point at(int h, int m) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // The date comes from the current day and only the time of day is replaced below. mktime reads
  // the result as local time again, so at(9, 5) is expected as "09:05" in whatever zone the test
  // runs.
  localtime_r(&now, &t);
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = 0;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The base state for the cases: registered, online and with the given sessions. Each case then
// changes only the fields its rule depends on.
local::agentStatus online(std::vector<local::sessionInfo> sessions) {
  local::agentStatus s;
  s.ID = "123456789";
  s.Online = true;
  s.Sessions = std::move(sessions);
  return s;
}

// Several states satisfy more than one rule on purpose, so the table checks the order of the rules
// as well as their texts.
TEST(StatusView, FirstMatchingRuleWins) {
  const std::string idLine = "ID: 123 456 789     Lozinka: abcd2345";
  // This state also has an ID, a connection and a session, so it would match the connected rule if
  // that one were tried earlier.
  local::agentStatus installed = online({{"Ana", at(9, 5)}});
  installed.Installed = true;
  installed.Installing = true;  // the installed state comes first
  local::agentStatus installing = online({});
  installing.Installing = true;
  local::agentStatus noId = online({});
  noId.ID.clear();
  // Without an ID the helper is offline too; the missing ID must win, or the window would show an
  // ID line with nothing in it.
  noId.Online = false;
  local::agentStatus offline = online({});
  offline.Online = false;
  struct Case {
    const char* what;
    std::optional<local::agentStatus> status;
    // The time the window has been open decides the text while there is no status: at 20 s it
    // still says that it is starting, at 21 s that the helper does not work. The cases with a
    // status all use 3 s.
    std::chrono::seconds open;
    StatusView want;
  } cases[] = {
      {"installed",
       installed,
       3s,
       {"Instaliran je stalni Zevrin agent",
        "Tehničar tvrtke Servis Horvat instalirao je Zevrin agent: računalo ima stalnu udaljenu "
        "podršku s istim ID-om (123 456 789). Ikona je u traci pokraj sata, a ukloniti ga možete "
        "u Postavke → Aplikacije.\n\nOvaj jednokratni program se uklanja i prozor će se "
        "zatvoriti.",
        false}},
      {"installing",
       installing,
       3s,
       {"Instaliram stalni Zevrin agent…",
        "Tehničar tvrtke Servis Horvat instalira stalnu udaljenu podršku. Pričekajte nekoliko "
        "sekundi.",
        false}},
      {"no answer yet",
       std::nullopt,
       20s,
       {"Pokrećem…", "Pripremam vezu s poslužiteljem tvrtke Servis Horvat.", false}},
      {"no answer for long",
       std::nullopt,
       21s,
       {"Pomoćni proces ne radi",
        "Program se ne može pokrenuti. Zatvorite prozor i pokušajte ponovno.", false}},
      {"no ID",
       noId,
       3s,
       {"Spajam se na poslužitelj…", "Provjerite je li računalo spojeno na internet.", false}},
      {"connected",
       online({{"Ana Kovač", at(9, 5)}, {"ID + lozinka", at(14, 30)}}),
       3s,
       {idLine,
        "● Spojen: Ana Kovač (od 09:05), tehničar (s ID-om i lozinkom) (od 14:30)\n\nTehničar "
        "vidi zaslon i upravlja računalom s administratorskim pravima. „Prekini vezu” ga odmah "
        "odspaja.",
        true}},
      {"waiting",
       online({}),
       3s,
       {idLine,
        "Pročitajte ID i lozinku tehničaru tvrtke Servis Horvat.\n\n○ Čekam tehničara… (nitko "
        "nije spojen)",
        false}},
      {"offline", offline, 3s, {idLine, "● Nema veze s poslužiteljem – pokušavam ponovno…", false}},
  };
  // The three parts are compared one by one, so a failure names both the case and the part that
  // differs. The button is enabled in the connected case only. There the session name "ID +
  // lozinka" is shown as a technician with ID and password, and sessions are joined by commas.
  for (const Case& c : cases) {
    StatusView v = statusView(c.status, "Servis Horvat", "abcd2345", c.open);
    EXPECT_EQ(v.main, c.want.main) << c.what;
    EXPECT_EQ(v.content, c.want.content) << c.what;
    EXPECT_EQ(v.disconnectEnabled, c.want.disconnectEnabled) << c.what;
  }
}

TEST(QuickTexts, TheCompanyOrOstrikInEveryText) {
  EXPECT_EQ(shownCompany(""), "Ostrik");
  EXPECT_EQ(shownCompany("Servis Horvat"), "Servis Horvat");
  // The empty name is replaced once, here, and the result is handed to the text functions below.
  const std::string company = shownCompany("");
  EXPECT_EQ(windowTitle(company), "Ostrik – udaljena pomoć");
  ConsentTexts t = consentTexts(company);
  EXPECT_EQ(t.main, "Jednokratna udaljena pomoć");
  // rfind with position 0 can match at the very start only, so this checks how the content begins
  // and leaves the rest of it open.
  EXPECT_EQ(t.content.rfind("Kad dopustite pristup, tehničar tvrtke Ostrik moći će jednokratno:\n"
                            "   •  vidjeti vaš zaslon,\n",
                            0),
            0u);
  EXPECT_EQ(t.footer,
            "Pokrenite ovaj program samo ako ste upravo razgovarali s tehničarem tvrtke Ostrik i "
            "on vas je to zamolio.");
  EXPECT_EQ(t.fallback,
            "Jednokratna udaljena pomoć – Ostrik\n\nDopustiti tehničaru pristup ovom računalu "
            "(zaslon, miš, tipkovnica, administratorska prava) dok je program otvoren?");
  EXPECT_EQ(alreadyInstalledContent(company, "?"),
            "Na ovom računalu već radi Zevrin agent tvrtke Ostrik (ID ?).\n\nTehničar se može "
            "spojiti i bez ovog programa.");
  // A nine-digit ID is shown in groups of three, while the "?" above goes through unchanged.
  EXPECT_NE(alreadyInstalledContent(company, "123456789").find("(ID 123 456 789)"),
            std::string::npos);
  // This text gets the password but no ID, which is why it sends the reader to the technician's
  // console for the ID.
  EXPECT_EQ(statusFallback(company, "abcd2345"),
            "Jednokratna pomoć – Ostrik\n\nLozinka: abcd2345\n\nID se prikazuje u tehničarovoj "
            "konzoli. Kliknite U redu za kraj pristupa.");
}

}  // namespace
}  // namespace zevrin::quick
