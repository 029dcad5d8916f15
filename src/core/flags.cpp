/*
 * Binds named flags to the caller's variables and fills them from an argument list. Defining a
 * flag stores its default in the target at once; parse() then overwrites targets as it meets their
 * flags, so after an error those already read keep their new values. The targets are held as raw
 * pointers and must outlive parsing. What follows the flags is kept for rest(), which stays empty
 * on help or error.
 */
#include "core/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "core/strings.h"

namespace zevrin {

void FlagSet::text(std::string* t, std::string name, std::string def, std::string help) {
  *t = def;
  flags_.push_back({std::move(name), std::move(help), t, std::move(def)});
}

void FlagSet::boolean(bool* t, std::string name, bool def, std::string help) {
  *t = def;
  flags_.push_back({std::move(name), std::move(help), t, def ? "true" : "false"});
}

void FlagSet::integer(int64_t* t, std::string name, int64_t def, std::string help) {
  *t = def;
  flags_.push_back({std::move(name), std::move(help), t, std::to_string(def)});
}

// The pointer leads into flags_ and holds only until another flag is defined.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

static bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

static bool parseInt(const std::string& v, int64_t& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  long long n = std::strtoll(v.c_str(), &end, 0);
  // errno catches a number out of range, *end trailing text as in "12x"; out is written only on
  // success.
  if (errno != 0 || *end != '\0') return false;
  out = n;
  return true;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  message_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a plain argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    // Steps over the "--" itself, so it does not show up in rest_.
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=': "-a=b=c" gives the name "a" and the value "b=c".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no such flag is defined, so a program's own "h" or "help" comes first.
      if (name == "h" || name == "help") return Outcome::Help;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    // A boolean does not take the next argument: in "-v false" the flag becomes true, and "false"
    // ends the flags and lands in rest_.
    if (auto* b = std::get_if<bool*>(&f->target)) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        message_ = sprintf("invalid boolean value %s for -%s", quote(value).c_str(), name.c_str());
        return Outcome::Error;
      }
      **b = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // Taken whatever it looks like, so "-n -5" sets an integer flag to -5.
      value = args[++i];
    }
    if (auto* s = std::get_if<std::string*>(&f->target)) {
      **s = value;
    } else if (auto* n = std::get_if<int64_t*>(&f->target)) {
      if (!parseInt(value, **n)) {
        message_ = sprintf("invalid value %s for flag -%s: parse error", quote(value).c_str(),
                           name.c_str());
        return Outcome::Error;
      }
    }
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (auto& f : flags_) {
    out += "  -" + f.name;
    if (std::holds_alternative<std::string*>(f.target)) out += " string";
    if (std::holds_alternative<int64_t*>(f.target)) out += " int";
    out += "\n    \t" + f.help;
    bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero) {
      if (std::holds_alternative<std::string*>(f.target))
        out += " (default " + quote(f.def) + ")";
      else
        out += " (default " + f.def + ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  Outcome o = parse(args);
  if (o == Outcome::Ok) return;
  std::string text;
  if (o == Outcome::Error) text = message_ + "\n";
  text += usage();
  std::cerr << text << std::flush;
  std::exit(o == Outcome::Help ? 0 : 2);
}

}  // namespace zevrin
