// Putting another program file in the place of the installed one, so that
// the place never stays empty: the service manager finds a program that
// starts whenever the process ends, at any step.
//
// With E the installed program: the new one is copied to E.new; E.prev is
// made another name of E (a hard link; a copy where the file system has
// none); E.new is renamed onto E, which replaces it in one step; then E.prev
// becomes E.old, the fallback (in a rollback, whose source is E.old, E.old
// is deleted instead). Each step is flushed to disk with its folder.
//
// An interrupted swap leaves E whole, and at most E.new or E.prev besides;
// settleSwap() at the next start puts that in order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::update {

// The names of the swap's steps, for whoever watches them (test builds stop
// the process there): "new" (E.new in place), "prev" (E.prev made),
// "replaced" (E is the new program), "old" (the fallback settled).
using StepHook = std::function<void(std::string_view step)>;

struct ProgramFiles {
  std::string exe;  // E
  std::string newFile() const { return exe + ".new"; }
  std::string prevFile() const { return exe + ".prev"; }
  std::string oldFile() const { return exe + ".old"; }
};

// Puts source in the place of E as described above. On a failure before E
// is replaced, E stays as it was and E.new and E.prev are gone.
Error swapExe(const ProgramFiles& files, const std::string& source, const StepHook& step = {});

// What an interrupted swap left, put in order at a service start: E.new
// (and its ".tmp") is deleted; E.prev becomes E.old when the swap had
// already replaced E (finished says so: the pending update names the running
// version), and is deleted otherwise. True when E.prev became E.old.
bool settleSwap(const ProgramFiles& files, bool finished);

}  // namespace zevrin::update
