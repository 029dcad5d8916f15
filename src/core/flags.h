// Command-line flags: single-dash long names ("-server", "--server" works too),
// "-flag value" and "-flag=value", booleans as "-flag" or "-flag=false".
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zevrin {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void text(std::string* target, std::string name, std::string def, std::string help);
  void boolean(bool* target, std::string name, bool def, std::string help);
  void integer(int64_t* target, std::string name, int64_t def, std::string help);

  // Parses args. help: "-h" or "-help" was given; error: message() says why.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& message() const { return message_; }
  const std::vector<std::string>& rest() const { return rest_; }
  // The flag usage, in the order of definition.
  std::string usage() const;
  // Parses and, on help or error, prints the usage to standard error and ends
  // the process (0 for help, 2 for an error).
  void parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name, help;
    std::variant<std::string*, bool*, int64_t*> target;
    std::string def;
  };
  Flag* find(const std::string& name);
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace zevrin
