/*
 * Builds the Croatian about text, which also works without an answer from the helper. The version
 * then falls back to kVersion, as it does when the answer's version is empty, and the ID and
 * server lines appear only when they have a value.
 */
#include "ui/about_text.h"

#include "agent/version.h"
#include "core/strings.h"

namespace zevrin::ui {

std::string aboutText(const StatusAnswer& answer) {
  const std::string version = answer && !answer->Version.empty() ? answer->Version : kVersion;
  std::string t = "Zevrin Agent " + version;
  t += "\nVlasnik: Ostrik d.o.o.";
  t += "\n\n";
  t += "Zevrin Agent je program tvrtke ";
  t += "Ostrik d.o.o.";
  t += " za udaljenu podršku: ovlašteni tehničari preko njega vide zaslon ";
  t += "i upravljaju ovim računalom dok rješavaju vaš zahtjev, a svaku vezu vidite po narančastoj "
       "ikoni u traci. ";
  t += "Program šalje i osnovne podatke o stanju računala (hardver, instalirani programi), kako "
       "bi ";
  t += "Ostrik";
  t += " mogao održavati računalo.";
  if (answer && !answer->ID.empty()) t += "\n\nID računala: " + groupedID(answer->ID);
  if (answer && !answer->Server.empty()) {
    std::string server = answer->Server;
    if (startsWith(server, "wss://"))
      server.erase(0, 6);
    else if (startsWith(server, "ws://"))
      server.erase(0, 5);
    t += "\nPoslužitelj: " + server;
  }
  return t;
}

}  // namespace zevrin::ui
