// The parsed options of an agent process; copied into the Agent and never changed.
#pragma once

#include <cstdint>
#include <string>

namespace zevrin {

struct options {
  std::string Server;
  std::string EnrollKey;
  std::string Password;
  bool NoInput = false;
  bool AllowUnattended = true;
  int64_t FPS = 15;
  int64_t Quality = 70;
  bool Verbose = false;
  std::string ConfigPath;
  bool Demo = false;
  bool Service = false;
  bool Quick = false;
};

}  // namespace zevrin
