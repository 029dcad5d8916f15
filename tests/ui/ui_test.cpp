// The tray's tables, the drawn icon and the password window's view: what
// the user sees for each answer of the status socket.
#include <gtest/gtest.h>

#include <chrono>

#include "core/timefmt.h"
#include "local/pipe_client.h"
#include "ui/about_text.h"
#include "ui/app_icon.h"
#include "ui/password_view.h"
#include "ui/tray_model.h"
#include "ui/tray_state.h"
#include "ui/utf16_field.h"

namespace zevrin::ui {
namespace {

using namespace std::chrono_literals;
using local::pipeResponse;
using local::sessionInfo;

// Taken once when the test program starts. Session times counted forward from it stay in the past
// for up to nine sessions, with the first nine minutes ago and the second eight.
const auto kNine = std::chrono::system_clock::now() - 10min;

// Builds the helper's answer that most tests start from. It comes back by value, so a test can
// change the password, version or server of its own copy without touching another case.
pipeResponse answer(bool online, std::vector<std::string> techs = {},
                    std::string id = "123456789") {
  pipeResponse r;
  r.ID = id;
  r.Server = "wss://podrska.example";
  r.Version = "0.6.6";
  r.Online = online;
  // The list is made even when there are no sessions. Without it the push_back below and the
  // tests' *a.Sessions would dereference an empty optional.
  r.Sessions.emplace();
  auto t = kNine;
  // The increment happens before the value is used, so no two sessions of an answer share a start
  // time. A row showing another session's time is then noticed.
  for (auto& n : techs) r.Sessions->push_back(sessionInfo{n, t += 1min});
  return r;
}

TEST(TrayState, ColourAndTextForEachState) {
  // Sessions decide first, then the connection. Any session gives orange with the names joined by
  // commas. Without one, a connected agent is green, and a disconnected or silent one is grey with
  // different texts.
  struct Case {
    StatusAnswer a;
    Rgba colour;
    std::string text;
  } cases[] = {
      {std::nullopt, kGrey, "Servis udaljene podrške ne radi"},
      {answer(false), kGrey, "Nije spojen na server"},
      {answer(true), kGreen, "Spreman"},
      {answer(true, {"ana"}), kOrange, "Spojen: ana"},
      {answer(true, {"ana", "Ivo"}), kOrange, "Spojen: ana, Ivo"},
      // Sessions outlive the server connection.
      {answer(false, {"ana"}), kOrange, "Spojen: ana"},
  };
  for (const auto& c : cases) {
    TrayState st = stateText(c.a);
    EXPECT_EQ(st.colour, c.colour) << c.text;
    EXPECT_EQ(st.text, c.text);
  }
}

TEST(TrayState, Tooltip) {
  // The short one-line form is used both when there is no answer and when the answer carries no
  // ID. The form with several lines needs an ID to show.
  EXPECT_EQ(trayTooltip(std::nullopt), "Zevrin Agent – Servis udaljene podrške ne radi");
  EXPECT_EQ(trayTooltip(answer(true, {}, "")), "Zevrin Agent – Spreman");
  EXPECT_EQ(trayTooltip(answer(true, {"ana"})),
            "Zevrin Agent\nID 123 456 789\nSpojen: ana\nDvoklik: ID i lozinka");
  auto off = answer(true);
  // NoPassword drops the double-click line, since there is no password to show. The state line
  // then ends the tooltip without a trailing newline.
  off.NoPassword = true;
  EXPECT_EQ(trayTooltip(off), "Zevrin Agent\nID 123 456 789\nSpreman");
}

TEST(TrayState, MenuFollowsTheAnswerShown) {
  // Flattens a menu so that one comparison covers order, text and state: " +" marks an enabled
  // item and " -" a disabled one. Separators become "---" whatever their other fields hold.
  auto labels = [](const std::vector<TrayMenuItem>& m) {
    std::vector<std::string> out;
    for (auto& i : m) out.push_back(i.separator ? "---" : i.label + (i.enabled ? " +" : " -"));
    return out;
  };
  // No helper: information, and only the about text enabled.
  EXPECT_EQ(labels(trayMenu(std::nullopt)),
            (std::vector<std::string>{"Zevrin Agent 0.6.6 – udaljena podrška -",
                                      "Stanje: Servis udaljene podrške ne radi -", "---",
                                      "Prikaži ID i lozinku… -", "Kopiraj ID računala -",
                                      "Prekini udaljenu sesiju -", "---", "O programu… +"}));
  auto a = answer(true, {"ana", "Ivo"});
  // Differs from the 0.6.6 shown without an answer, so the title must take its version from the
  // answer.
  a.Version = "0.7.0";
  // Refers into a, so a must keep its session list unchanged while the expected rows are built.
  const auto& s = *a.Sessions;
  EXPECT_EQ(labels(trayMenu(a)),
            (std::vector<std::string>{
                "Zevrin Agent 0.7.0 – udaljena podrška -", "ID računala: 123 456 789 -",
                "Stanje: Spojen: ana, Ivo -", "   ana od " + clockHM(s[0].Since) + " -",
                "   Ivo od " + clockHM(s[1].Since) + " -", "---", "Prikaži ID i lozinku… +",
                "Kopiraj ID računala +", "Prekini udaljenu sesiju +", "---", "O programu… +"}));
  auto menu = trayMenu(a);
  // Indexes count separators and the row of each session. With two sessions, rows 0 to 4 are
  // title, ID, state, "ana" and "Ivo", 5 is a separator and the commands start at 6. One session
  // more or less shifts them all.
  EXPECT_EQ(menu[6].command, TrayCommand::ShowPassword);
  EXPECT_EQ(menu[7].command, TrayCommand::CopyID);
  EXPECT_EQ(menu[8].command, TrayCommand::EndSessions);
  EXPECT_EQ(menu[10].command, TrayCommand::About);
  // The clipboard gets the bare digits, while the menu shows them in groups of three. Without an
  // answer the text is empty.
  EXPECT_EQ(idForClipboard(a), "123456789");
  EXPECT_EQ(idForClipboard(std::nullopt), "");
}

TEST(TrayModel, BalloonsForSessionsThatBeginAndEnd) {
  // onAnswer compares the sessions of the new answer with those of the one before, and takeRefresh
  // hands over the waiting balloon and clears it. The steps below build on each other, so their
  // order matters.
  TrayModel m;
  // The first answer never gives a balloon, whatever it holds.
  m.onAnswer(answer(true, {"ana"}));
  EXPECT_TRUE(m.takeRefresh().balloon.empty());

  // The name starts with a lower-case letter of two bytes in UTF-8. The balloon begins a sentence
  // with it, so the capital must be made from the whole character and not from its first byte.
  m.onAnswer(answer(true, {"ana", "ćiro"}));
  auto r = m.takeRefresh();
  EXPECT_EQ(r.balloon.title, "Udaljena podrška");
  EXPECT_EQ(r.balloon.body,
            "Ćiro se spojio na ovo računalo. Sesiju možete prekinuti preko ove ikone.");
  EXPECT_EQ(sessionCount(r.shown), 2u);
  EXPECT_TRUE(m.takeRefresh().balloon.empty()) << "a balloon is shown once";

  m.onAnswer(answer(true, {"ćiro"}));  // one of two left: nothing to tell
  EXPECT_TRUE(m.takeRefresh().balloon.empty());

  m.onAnswer(std::nullopt);  // the helper went away with the last session
  EXPECT_EQ(m.takeRefresh().balloon.body, "Udaljena sesija je završena.");

  m.onAnswer(answer(true));
  // A balloon set directly goes out through the same takeRefresh as one that onAnswer derives. Its
  // text differs from the one for a session that ended by itself.
  m.setBalloon(endedBalloon());
  EXPECT_EQ(m.takeRefresh().balloon.body, "Sesija je prekinuta.");
}

TEST(AppIcon, DrawnDiscWithMonitor) {
  // The four widths agree with size / 14, rounded with halves going up: 16 / 14 = 1.14 gives 1, 32
  // / 14 = 2.29 gives 2, and 7 / 14 = 0.5 still gives a visible line of 1.
  EXPECT_EQ(iconStroke(16), 1);
  EXPECT_EQ(iconStroke(21), 2);  // 1.5 rounds up
  EXPECT_EQ(iconStroke(32), 2);
  EXPECT_EQ(iconStroke(7), 1);

  // The alpha of 7 must have no effect: the centre is expected at 255 below, so only red, green
  // and blue are taken from the state's colour.
  Image img = Draw(32, Rgba{46, 158, 91, 7});
  ASSERT_EQ(img.W, 32);
  ASSERT_EQ(img.H, 32);
  // The corners lie outside the disc and must be fully transparent, or the icon would show as a
  // square.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(img.at(x, y)[3], 0) << x << "," << y;
  // The centre lies inside the hollow screen: the state colour, opaque.
  const uint8_t* c = img.at(16, 16);
  EXPECT_EQ((std::array<int, 4>{c[0], c[1], c[2], c[3]}), (std::array<int, 4>{46, 158, 91, 255}));
  // The screen's top edge (from y0 = 8.64, two pixels) and the base are white.
  const uint8_t* frame = img.at(16, 9);
  EXPECT_EQ((std::array<int, 3>{frame[0], frame[1], frame[2]}),
            (std::array<int, 3>{255, 255, 255}));
  const uint8_t* base = img.at(16, 22);
  EXPECT_EQ(base[0], 255);
  // Row 8 keeps the plain state colour although the edge is computed at 8.64, so the frame begins
  // on a whole row and does not blend into the one above.
  EXPECT_EQ(img.at(16, 8)[0], 46) << "above the frame";
  // The rim is partly covered.
  const uint8_t* rim = img.at(16, 0);
  EXPECT_GT(rim[3], 0);
  EXPECT_LT(rim[3], 255);

  // The image holds red, green, blue, alpha for each pixel, and argbPixmap puts alpha first. For
  // the centre, bytes 46, 158, 91, 255 become 255, 46, 158, 91.
  auto argb = argbPixmap(img);
  ASSERT_EQ(argb.size(), 32u * 32u * 4u);
  // Rows follow each other without padding: pixel 16 of row 16 starts at (16 * 32 + 16) * 4 =
  // 2112.
  const size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(
      (std::array<int, 4>{argb[centre], argb[centre + 1], argb[centre + 2], argb[centre + 3]}),
      (std::array<int, 4>{255, 46, 158, 91}));
}

TEST(Utf16Field, LongTextsAreCutToTheField) {
  std::string ascii(200, 'a');
  // The field size counts the closing zero, so a field of 128 holds at most 127 units of text.
  EXPECT_EQ(fitUTF16(ascii, 128), std::string(127, 'a'));
  EXPECT_EQ(fitUTF16("kratko", 128), "kratko");
  // Characters outside the basic plane take two units and are never split.
  std::string emoji;
  // Four bytes in UTF-8 and a surrogate pair in UTF-16. Of the 64 characters 63 fit, using 126
  // units. The last would need units 127 and 128, so one unit stays unused.
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(fitUTF16(emoji, 128), emoji.substr(0, 63 * 4));
  // Each ž is one UTF-16 unit but two bytes in UTF-8. 126 + 1 = 127 units fit, so the cut follows
  // units and not bytes.
  EXPECT_EQ(fitUTF16(std::string(126, 'a') + "žž", 128), std::string(126, 'a') + "ž");
}

TEST(PasswordView, EachSituation) {
  auto pw = [](pipeResponse r) {
    r.Password = "abcd2345";
    return r;
  };
  // The field open is how long the window has been open. Without an answer, 5 s still reads as
  // opening and 6 s as a helper that does not run, so the limit itself belongs to the waiting
  // text.
  struct Case {
    StatusAnswer a;
    std::chrono::seconds open;
    std::string main, content;
    bool end, shown;
  } cases[] = {
      {std::nullopt, 5s, "Otvaram…", "Povezujem se sa servisom udaljene podrške.", false, false},
      {std::nullopt, 6s, "Servis udaljene podrške ne radi",
       "ID i lozinka trenutno se ne mogu prikazati. Pokušajte za minutu ili nazovite podršku "
       "tvrtke Ostrik.",
       false, false},
      {pw(answer(false)), 1s, "ID: 123 456 789     Lozinka: abcd2345",
       "● Nema veze s poslužiteljem – pokušavam ponovno…\n\nProvjerite je li računalo spojeno na "
       "internet.",
       false, true},
      {pw(answer(true)), 1s, "ID: 123 456 789     Lozinka: abcd2345",
       "Pročitajte ID i lozinku tehničaru koji vam pomaže. Lozinka vrijedi samo dok je ovaj prozor "
       "otvoren.\n\n○ Čekam tehničara… (nitko nije spojen)",
       false, true},
  };
  for (const auto& c : cases) {
    PasswordView v = passwordView(c.a, c.open);
    EXPECT_EQ(v.main, c.main);
    EXPECT_EQ(v.content, c.content);
    EXPECT_EQ(v.endEnabled, c.end) << c.main;
    EXPECT_EQ(v.passwordShown, c.shown) << c.main;
  }

  // A session named "ID + lozinka" is not shown under that name: the view turns it into a
  // description of a technician who came in with the ID and password.
  auto two = pw(answer(true, {"ana", "ID + lozinka"}));
  const auto& s = *two.Sessions;
  PasswordView v = passwordView(two, 1s);
  EXPECT_EQ(v.content, "● Spojen: ana (od " + clockHM(s[0].Since) +
                           "), tehničar (s ID-om i lozinkom) (od " + clockHM(s[1].Since) +
                           ")\n\nTehničar vidi zaslon i upravlja računalom. „Prekini vezu” ga "
                           "odmah odspaja.");
  EXPECT_TRUE(v.endEnabled);

  auto off = answer(true, {"ana"});
  // Without a password the window shows the ID alone, but a running session can still be ended, so
  // the button depends on the sessions and not on the password.
  off.NoPassword = true;
  v = passwordView(off, 1s);
  EXPECT_EQ(v.main, "ID računala: 123 456 789");
  EXPECT_FALSE(v.passwordShown);
  EXPECT_TRUE(v.endEnabled);
}

TEST(PasswordView, CopyAndWhatAPollKeeps) {
  auto a = answer(true);
  a.Password = "abcd2345";
  // The copied text has two spaces between ID and password, where the window's line has five.
  EXPECT_EQ(passwordCopyText(a), "ID: 123 456 789  Lozinka: abcd2345");
  // The password is still set in the answer here, so NoPassword must win over it and keep it off
  // the clipboard.
  a.NoPassword = true;
  EXPECT_EQ(passwordCopyText(a), "ID: 123 456 789");
  EXPECT_EQ(passwordCopyText(answer(true, {}, "")), "");
  EXPECT_EQ(passwordCopyText(std::nullopt), "");

  pipeResponse refused = answer(true);
  // An answer that came with a refusal is kept only if it says NoPassword, as its ID and sessions
  // are then still worth showing. A refusal without that flag, or a failed connection, leaves
  // nothing to keep.
  refused.Error = "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala";
  EXPECT_FALSE(keptAnswer(refused, Error::make(refused.Error)));
  refused.NoPassword = true;
  EXPECT_TRUE(keptAnswer(refused, Error::make(refused.Error)));
  EXPECT_FALSE(keptAnswer(pipeResponse{}, local::errNoPipeServer()));
  EXPECT_TRUE(keptAnswer(answer(true), Error()));
}

TEST(AboutText, VersionOwnerAndWhereTheAgentConnects) {
  // The part shown even without an answer, with 0.6.6 as the version. The ID and server lines are
  // appended only from an answer.
  const std::string body =
      "Zevrin Agent 0.6.6\nVlasnik: Ostrik d.o.o.\n\nZevrin Agent je program tvrtke Ostrik d.o.o. "
      "za udaljenu podršku: ovlašteni tehničari preko njega vide zaslon i upravljaju ovim "
      "računalom dok rješavaju vaš zahtjev, a svaku vezu vidite po narančastoj ikoni u traci. "
      "Program šalje i osnovne podatke o stanju računala (hardver, instalirani programi), kako "
      "bi Ostrik mogao održavati računalo.";
  EXPECT_EQ(aboutText(std::nullopt), body);
  EXPECT_EQ(aboutText(answer(true)),
            body + "\n\nID računala: 123 456 789\nPoslužitelj: podrska.example");
  auto plain = answer(true, {}, "");
  plain.Server = "ws://10.0.0.5:8080";
  plain.Version = "0.7.1";
  std::string t = aboutText(plain);
  // 19 characters are exactly "Zevrin Agent 0.7.1" and its newline, so the answer's version must
  // fill the first line with nothing after it.
  EXPECT_EQ(t.substr(0, 19), "Zevrin Agent 0.7.1\n");
  EXPECT_NE(t.find("računalo.\nPoslužitelj: 10.0.0.5:8080"), std::string::npos) << t;
}

}  // namespace
}  // namespace zevrin::ui
