/*
 * Turns a status answer into the texts, colour and menu of the tray icon. stateText picks the
 * state, and both the tooltip and the menu reuse its text. hasID and sessionsOf absorb a missing
 * ID or session list, so the rest need not test for them.
 */
#include "ui/tray_state.h"

#include "agent/identity.h"
#include "agent/version.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin::ui {

namespace {

// False also when there is no answer, so a caller may dereference the answer once this is true.
bool hasID(const StatusAnswer& a) {
  return a && !a->ID.empty();
}

const std::vector<local::sessionInfo>& sessionsOf(const local::pipeResponse& a) {
  // Static because a reference to it is returned; a local list would be gone by then.
  static const std::vector<local::sessionInfo> none;
  return a.Sessions ? *a.Sessions : none;
}

}  // namespace

TrayState stateText(const StatusAnswer& answer) {
  if (!answer) return {kGrey, "Servis udaljene podrške ne radi"};
  // Open sessions outrank Online: an answer that has some is orange even when Online is false.
  const auto& sessions = sessionsOf(*answer);
  if (!sessions.empty()) {
    std::vector<std::string> names;
    for (const auto& s : sessions) names.push_back(s.Technician);
    return {kOrange, "Spojen: " + join(names, ", ")};
  }
  if (answer->Online) return {kGreen, "Spreman"};
  return {kGrey, "Nije spojen na server"};
}

std::string trayTooltip(const StatusAnswer& answer) {
  const std::string state = stateText(answer).text;
  if (!hasID(answer)) return "Zevrin Agent – " + state;
  std::string tip = "Zevrin Agent\nID " + groupedID(answer->ID) + "\n" + state;
  if (!answer->NoPassword) tip += "\nDvoklik: ID i lozinka";
  return tip;
}

size_t sessionCount(const StatusAnswer& answer) {
  return answer ? sessionsOf(*answer).size() : 0;
}

// Only the counts are compared: 1 to 2 announces the last technician in the list, 2 to 1 gives
// nothing, 1 to 0 reports the end.
Balloon sessionBalloon(size_t before, const StatusAnswer& now) {
  const size_t count = sessionCount(now);
  if (count > before) {
    // A count above before is at least 1, so now holds an answer and back() has an element.
    const std::string& name = sessionsOf(*now).back().Technician;
    return {
        "Udaljena podrška",
        upperFirst(name) + " se spojio na ovo računalo. Sesiju možete prekinuti preko ove ikone."};
  }
  if (count < before && count == 0) return {"Udaljena podrška", "Udaljena sesija je završena."};
  return {};
}

Balloon endedBalloon() {
  return {"Udaljena podrška", "Sesija je prekinuta."};
}

std::vector<TrayMenuItem> trayMenu(const StatusAnswer& shown) {
  std::vector<TrayMenuItem> items;
  auto info = [&](std::string label) { items.push_back({std::move(label)}); };
  auto separator = [&] { items.push_back({"", TrayCommand::None, false, true}); };
  // Without an answer, or with an empty version in it, kVersion is shown.
  const std::string version = shown && !shown->Version.empty() ? shown->Version : kVersion;
  info("Zevrin Agent " + version + " – udaljena podrška");
  if (hasID(shown)) info("ID računala: " + groupedID(shown->ID));
  info("Stanje: " + stateText(shown).text);
  if (shown)
    for (const auto& s : sessionsOf(*shown)) info("   " + s.Technician + " od " + clockHM(s.Since));
  separator();
  items.push_back({"Prikaži ID i lozinku…", TrayCommand::ShowPassword, hasID(shown)});
  items.push_back({"Kopiraj ID računala", TrayCommand::CopyID, hasID(shown)});
  items.push_back({"Prekini udaljenu sesiju", TrayCommand::EndSessions, sessionCount(shown) > 0});
  separator();
  items.push_back({"O programu…", TrayCommand::About, true});
  return items;
}

std::string groupedID(const std::string& id) {
  return formatID(id);
}

std::string idForClipboard(const StatusAnswer& shown) {
  if (!hasID(shown)) return "";
  std::string out;
  for (char c : groupedID(shown->ID))
    if (c != ' ') out += c;
  return out;
}

}  // namespace zevrin::ui
