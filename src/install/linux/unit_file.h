// The text of the agent's systemd unit: written whole for a new service,
// edited line by line for an existing one, so that what an administrator
// set in it stays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "install/service_control.h"

namespace zevrin::install {

// Restart after failures, the first time after this long. systemd 252 knows
// one delay only; growing delays (RestartSteps=) came with systemd 254.
inline constexpr const char* kRestartDelay = "5s";

// A word of an ExecStart= or Environment= line: in double quotes, with
// backslashes, quotes, "%" and "$" escaped as systemd reads them.
std::string unitQuote(const std::string& word);

// Sets key=value in section: the first line of key there is replaced (lines
// of key that follow are removed), or the line is added at the end of the
// section (a missing section is added at the end). Only lines whose value
// begins with prefix count as lines of key when prefix is given.
std::string setUnitKey(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value, const std::string& prefix = "");

// Removes every line of key in section (of those whose value begins with
// prefix, when given).
std::string removeUnitKey(const std::string& text, const std::string& section,
                          const std::string& key, const std::string& prefix = "");
// Both in one: with value none, removes.
std::string editUnitKey(const std::string& text, const std::string& section, const std::string& key,
                        const std::optional<std::string>& value, const std::string& prefix);

// The variables that decide where the installation lives, as the unit's
// Environment= value (empty when none of them is set).
std::string layoutEnvironment(const std::vector<std::string>& names);

// A new unit for spec, with env as its Environment= value (may be empty).
std::string newUnit(const ServiceSpec& spec, const std::string& env);
// An existing unit with the program, display name and environment of spec.
std::string updateUnit(const std::string& text, const ServiceSpec& spec, const std::string& env);
// The unit with the recovery settings put back.
std::string withRecovery(const std::string& text);

}  // namespace zevrin::install
