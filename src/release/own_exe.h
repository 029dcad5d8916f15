// The setup record and the bytes of the running program's own file.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "release/setup_config.h"

namespace zevrin::release {

// The path of the running program file.
Result<std::string> ownExePath();

struct OwnSetup {
  std::optional<SetupConfig> setup;  // none: a plain program
  std::string path;                  // empty when it cannot be determined
};

// The record of the running program, read from the file's tail only. Any
// failure (no path, no access, no valid or an undecodable record) counts as
// no record; the path is returned whenever it is known.
OwnSetup ownSetup();
// The same for the program file at path.
OwnSetup ownSetupAt(const std::string& path);

struct OwnExe {
  std::string program;               // the program bytes without the record
  std::optional<SetupConfig> setup;  // none: the whole file is the program
};

// The whole running program file, split into program bytes and record. A
// file without a record is returned whole; an undecodable record, or a
// signed one that breaks the placement rules, is an error.
Result<OwnExe> readOwnExe();
// The same for the program file at path; failing to open it gives
// "<path>: <cause>".
Result<OwnExe> readOwnExeAt(const std::string& path);

}  // namespace zevrin::release
