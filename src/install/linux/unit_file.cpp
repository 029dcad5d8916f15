/*
 * Edits systemd unit text as a list of lines, without touching the disk. Changes of single keys
 * all run through editUnitKey(), which copies the lines it does not own as they are, so comments,
 * order and foreign keys survive. newUnit() writes a fresh text and updateUnit() changes an
 * existing one; withRecovery() adds the restart keys to either. The result goes back to the
 * caller, who writes it and has systemd load it.
 */
#include "install/linux/unit_file.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/strings.h"

namespace zevrin::install {

namespace {

// A last line without a newline counts as well. The newlines are dropped here and put back by the
// join at the end of editUnitKey().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool isSection(const std::string& line) {
  std::string t = trimSpace(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

std::string execStart(const ServiceSpec& spec) {
  return unitQuote(spec.program) + " " + spec.argument;
}

}  // namespace

std::string unitQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\n') {
      // A real newline would end the setting in the middle of the word.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string setUnitKey(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value, const std::string& prefix) {
  return editUnitKey(text, section, key, value, prefix);
}

std::string removeUnitKey(const std::string& text, const std::string& section,
                          const std::string& key, const std::string& prefix) {
  return editUnitKey(text, section, key, std::nullopt, prefix);
}

// Walks the lines once, tracking whether the current section is the wanted one. done means that
// nothing is left to add. Setting Restart to "on-failure" in a section with "Restart=no" and later
// "Restart=always" replaces the first line and drops the second. Without such a line the key is
// added at the section's end.
std::string editUnitKey(const std::string& text, const std::string& section, const std::string& key,
                        const std::optional<std::string>& value, const std::string& prefix) {
  std::vector<std::string> in = lines(text);
  std::vector<std::string> out;
  const std::string header = "[" + section + "]";
  const std::string line = key + "=" + value.value_or("");
  // Removing is setting with nothing left to add.
  bool inSection = false, seenSection = false, done = !value.has_value();
  // Spaces around the key and the value don't matter. A commented line such as "#Restart=no" does
  // not match, since its key reads "#Restart".
  auto isKey = [&](const std::string& l) {
    std::string t = trimSpace(l);
    size_t eq = t.find('=');
    if (eq == std::string::npos || trimSpace(t.substr(0, eq)) != key) return false;
    return prefix.empty() || startsWith(trimSpace(t.substr(eq + 1)), prefix);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& l = in[i];
    if (isSection(l)) {
      if (inSection && !done) {
        // The end of the section: the key goes before its trailing blank lines.
        size_t at = out.size();
        while (at > 0 && trimSpace(out[at - 1]).empty()) --at;
        // Inserted after the last line with text, so the blank lines that separate the sections
        // stay in front of the next header.
        out.insert(out.begin() + static_cast<long>(at), line);
        done = true;
      }
      inSection = trimSpace(l) == header;
      seenSection = seenSection || inSection;
      out.push_back(l);
      continue;
    }
    if (inSection && isKey(l)) {
      // The new line takes the place of the first match. When removing, done is true from the
      // start, so matches are just skipped.
      if (!done) out.push_back(line);
      done = true;
      continue;
    }
    out.push_back(l);
  }
  // The text ended before the key found a place: either the wanted section is the last one, or it
  // does not exist and is added after a blank line.
  if (!done) {
    if (inSection) {
      size_t at = out.size();
      while (at > 0 && trimSpace(out[at - 1]).empty()) --at;
      out.insert(out.begin() + static_cast<long>(at), line);
    } else {
      if (!out.empty() && !trimSpace(out.back()).empty()) out.push_back("");
      if (!seenSection) out.push_back(header);
      out.push_back(line);
    }
  }
  // Text that ends in a newline and already has the wanted line comes back unchanged, which
  // callers of withRecovery() rely on when they compare.
  return join(out, "\n") + "\n";
}

std::string layoutEnvironment(const std::vector<std::string>& names) {
  std::vector<std::string> words;
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    // Each variable is quoted as one word, name included: "ZEVRIN_RUN_DIR=/run/x". Unset and empty
    // ones are left out, so the service falls back to its defaults for them.
    if (v && *v) words.push_back(unitQuote(n + "=" + v));
  }
  return join(words, " ");
}

std::string newUnit(const ServiceSpec& spec, const std::string& env) {
  std::string u;
  u += "# " + spec.description + "\n";
  u += "[Unit]\n";
  u += "Description=" + spec.displayName + "\n";
  u += "\n[Service]\n";
  // Ready once the service has said so; stopping is said the same way.
  u += "Type=notify\n";
  u += "ExecStart=" + execStart(spec) + "\n";
  if (!env.empty()) u += "Environment=" + env + "\n";
  // The stop goes to the service alone, which ends its children itself;
  // whatever is left of them afterwards is killed.
  u += "KillMode=mixed\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  // Adds the start limit to [Unit] and the restart keys to [Service], each before the blank line
  // that ends its section.
  return withRecovery(u);
}

std::string updateUnit(const std::string& text, const ServiceSpec& spec, const std::string& env) {
  std::string u = setUnitKey(text, "Unit", "Description", spec.displayName);
  u = setUnitKey(u, "Service", "ExecStart", execStart(spec));
  // Only the Environment= line of the layout variables is ours.
  if (env.empty()) return removeUnitKey(u, "Service", "Environment", "\"ZEVRIN_");
  // The prefix begins with a quote because unitQuote() opens the value with one. An
  // administrator's line "Environment=LANG=C" does not match and stays.
  return setUnitKey(u, "Service", "Environment", env, "\"ZEVRIN_");
  return u;
}

std::string withRecovery(const std::string& text) {
  // Restarts never give up: no start limit.
  std::string u = setUnitKey(text, "Unit", "StartLimitIntervalSec", "0");
  u = setUnitKey(u, "Service", "Restart", "on-failure");
  return setUnitKey(u, "Service", "RestartSec", kRestartDelay);
}

}  // namespace zevrin::install
