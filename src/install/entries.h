// The installation's entries in the registry: the entry in the list of
// installed programs, and the key with the installed agent's ID.
#pragma once

#include <string>

#include "core/error.h"
#include "registry/registry.h"

namespace zevrin::install {

inline constexpr const char* kDisplayName = "Zevrin Agent (udaljena podrška)";
inline constexpr const char* kDescription =
    "Udaljena podrška: dopušta tehničarima spajanje na ovo računalo (i na ekran za prijavu i "
    "UAC).";
inline constexpr const char* kPublisher = "Ostrik";

// The program file as the command line of the uninstall entry quotes it.
std::string quotedProgram(const std::string& path);

// Writes the entry in the list of installed programs; the text values first
// (their error is returned), then the numbers (their error is not).
Error writeUninstallEntry(registry::Registry& reg);
// Sets the version of an existing entry; nothing is reported.
void setInstalledVersion(registry::Registry& reg);
// After each registration of the installed helper: the agent's ID, its
// server and the version. A failure is logged ("Registar: ...").
void onRegisteredHook(registry::Registry& reg, const std::string& id, const std::string& server);
// The same in the system's own store.
void onRegisteredHook(const std::string& id, const std::string& server);

}  // namespace zevrin::install
