// How the install commands talk to the computer's user: in message boxes
// when the process shows its results in windows (guiMessages), otherwise on
// the standard streams. Where no box can be shown (no display), a question
// goes to the terminal when a person can answer there, and otherwise is not
// asked, as without windows.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "core/error.h"

namespace zevrin::install {

struct UserIo {
  // Results and errors go to windows rather than to the standard streams.
  bool guiMessages = false;
  // The standard streams can be used.
  bool consoleReady = true;
  // Standard input and standard error are a terminal.
  bool terminal = false;
  // An information box; false when none could be shown.
  std::function<bool(const std::string&)> infoBox;
  // A yes/no question box: true for Yes; an error when none could be shown.
  std::function<Result<bool>(const std::string&)> questionBox;
  // The standard streams: results go to out, a question on the terminal to
  // err, its answer comes from in.
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The process's own: guiMessages as given, the standard streams as they
// are, no boxes.
UserIo standardUserIo(bool guiMessages);

enum class Answer {
  Yes,
  No,
  NotAsked,  // nowhere to ask: neither a box nor a terminal
};

// Asks question in a box, or on the terminal when no box can be shown (an
// answer of "da" or "d" is Yes, anything else or none No). The caller asks
// only in guiMessages mode.
Answer askYesNo(const UserIo& io, const std::string& question);

// A result: an information box in guiMessages mode, or the text and a line
// break on standard output (also when the box cannot be shown).
void report(const UserIo& io, const std::string& text);

}  // namespace zevrin::install
