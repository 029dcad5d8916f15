// The systemd unit's text: a new unit, the edits of an existing one that keep
// an administrator's lines, the recovery settings, and the states that
// systemctl shows as the service's states.
#include <gtest/gtest.h>

#include "install/linux/systemd_services.h"
#include "install/linux/unit_file.h"
#include "temp_env.h"

namespace zevrin::install {
namespace {

using testing::ScopedEnv;

// The program path has a space on purpose, so a unit that left out the quotes would show up in the
// comparisons below.
const ServiceSpec kSpec{"Zevrin Agent (udaljena podrška)", "Opis.",
                        "/opt/Zevrin Agent/zevrin-agent", "service"};

TEST(UnitFile, NewUnitRunsTheProgramAsANotifyingServiceThatRestarts) {
  const std::string u = newUnit(kSpec, "");
  EXPECT_EQ(u,
            "# Opis.\n"
            "[Unit]\n"
            "Description=Zevrin Agent (udaljena podrška)\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Zevrin Agent/zevrin-agent\" service\n"
            "KillMode=mixed\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A new unit already has the recovery settings, and applying them again must change nothing, not
  // even the order of the lines.
  EXPECT_EQ(withRecovery(u), u);
}

TEST(UnitFile, QuotingKeepsPathsLiteral) {
  EXPECT_EQ(unitQuote("/a b/c"), "\"/a b/c\"");
  // systemd expands % and $ in a command line, so each is doubled to stand for itself. Quotes and
  // backslashes get a backslash in front, as the whole is put in double quotes: /50% becomes
  // /50%%, and $HOME becomes $$HOME.
  EXPECT_EQ(unitQuote("/50%/$HOME/\"q\"\\"), "\"/50%%/$$HOME/\\\"q\\\"\\\\\"");
}

TEST(UnitFile, AnExistingUnitKeepsWhatTheAdministratorSet) {
  const std::string old =
      "[Unit]\n"
      "Description=old name\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=/old/zevrin-agent service\n"
      "Environment=\"ZEVRIN_PROGRAM_FILES=/old\"\n"
      "Environment=LANG=hr_HR.UTF-8\n"
      "Nice=5\n"
      "Restart=no\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  ScopedEnv base("ZEVRIN_PROGRAM_FILES", std::nullopt);
  // The empty last argument means that no layout variables are to be recorded, so the old
  // ZEVRIN_PROGRAM_FILES line goes. The LANG line uses the same key, Environment, and must stay.
  std::string u = updateUnit(old, kSpec, "");
  EXPECT_NE(u.find("Description=Zevrin Agent (udaljena podrška)\n"), std::string::npos);
  EXPECT_EQ(u.find("old name"), std::string::npos);
  EXPECT_NE(u.find("ExecStart=\"/opt/Zevrin Agent/zevrin-agent\" service\n"), std::string::npos);
  EXPECT_EQ(u.find("/old/zevrin-agent"), std::string::npos);
  EXPECT_EQ(u.find("ZEVRIN_PROGRAM_FILES"), std::string::npos) << "the layout is the default now";
  // Restart=no is among the kept lines: an update does not touch the recovery settings, only
  // withRecovery does.
  for (const char* kept : {"After=network-online.target\n", "Environment=LANG=hr_HR.UTF-8\n",
                           "Nice=5\n", "Restart=no\n"})
    EXPECT_NE(u.find(kept), std::string::npos) << kept;
  // The recovery goes back to what the service needs, the rest stays.
  std::string fixed = withRecovery(u);
  EXPECT_NE(fixed.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_EQ(fixed.find("Restart=no"), std::string::npos);
  EXPECT_NE(fixed.find("Nice=5\n"), std::string::npos);
  // Description is replaced where it stood, while the missing StartLimitIntervalSec is added at
  // the end of its section, before the blank line.
  EXPECT_NE(fixed.find("[Unit]\nDescription=Zevrin Agent (udaljena podrška)\nAfter=network-online."
                       "target\nStartLimitIntervalSec=0\n\n[Service]"),
            std::string::npos)
      << fixed;

  // This sits on top of base, and the two are destroyed in reverse order: first the variable is
  // unset again, then the value from before the test returns.
  ScopedEnv moved("ZEVRIN_PROGRAM_FILES", "/srv/x y");
  u = updateUnit(old, kSpec, layoutEnvironment(layoutVariables()));
  EXPECT_NE(u.find("Environment=\"ZEVRIN_PROGRAM_FILES=/srv/x y\"\n"), std::string::npos) << u;
  // The closing quote limits the search to the old Environment line; in
  // ExecStart=/old/zevrin-agent a slash follows "old".
  EXPECT_EQ(u.find("=/old\""), std::string::npos);
}

TEST(UnitFile, KeysGoIntoTheirSectionEvenWhenItIsMissing) {
  // A missing section is added at the end, after a blank line.
  EXPECT_EQ(setUnitKey("[Unit]\nA=1\n", "Service", "B", "2"), "[Unit]\nA=1\n\n[Service]\nB=2\n");
  // Both A lines of [Unit] become one, at the place of the first, and the A of [Service] is left
  // alone.
  EXPECT_EQ(setUnitKey("[Unit]\nA=1\nA=2\n[Service]\nA=3\n", "Unit", "A", "9"),
            "[Unit]\nA=9\n[Service]\nA=3\n");
  // The last argument chooses among lines with the same key: only the value that begins with it is
  // removed, and E=B stays.
  EXPECT_EQ(removeUnitKey("[Service]\nE=\"ZEVRIN_X=1\"\nE=B\n", "Service", "E", "\"ZEVRIN_"),
            "[Service]\nE=B\n");
}

TEST(UnitFile, SystemctlStatesAsServiceStates) {
  const struct {
    const char* load;
    const char* active;
    const char* sub;
    bool installed;
    RunState state;
  } cases[] = {
      {"loaded", "active", "running", true, RunState::Running},
      {"loaded", "reloading", "reload", true, RunState::Running},
      {"loaded", "activating", "start", true, RunState::StartPending},
      {"loaded", "activating", "auto-restart", true, RunState::Stopped},
      {"loaded", "deactivating", "stop-sigterm", true, RunState::StopPending},
      {"loaded", "inactive", "dead", true, RunState::Stopped},
      {"loaded", "failed", "failed", true, RunState::Stopped},
      {"not-found", "inactive", "dead", false, RunState::Stopped},
      {"not-found", "active", "running", true, RunState::Running},
  };
  // The sub-state matters too: "activating" is StartPending with "start" but Stopped with
  // "auto-restart", where the service only waits for its next start. A unit that is "not-found"
  // still counts as installed while it is active.
  for (const auto& c : cases) {
    ServiceQuery q =
        queryFromShow({{"LoadState", c.load}, {"ActiveState", c.active}, {"SubState", c.sub}});
    EXPECT_EQ(q.installed, c.installed) << c.load << " " << c.active;
    // Without an installed service the state has no meaning, so it is not compared.
    if (c.installed) {
      EXPECT_EQ(q.state, c.state) << c.active << "/" << c.sub;
    }
  }
}

}  // namespace
}  // namespace zevrin::install
