// Building installer packages: a program with its setup record.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "release/setup_config.h"

namespace zevrin::release {

// The program followed by the unsigned trailer ("ZVNSETUP"). Fails when the
// record is empty or longer than kMaxSetupJson bytes.
Result<std::string> appendSetup(std::string_view program, const SetupConfig& config);

// A code-signed PE image with the signed trailer ("ZVNSIGN1") at the end of
// its certificate table: zero bytes after the signed certificate data so
// that the enlarged table is a multiple of 8 bytes long, the table's size
// in the Security directory and in the first certificate entry enlarged to
// match, and the PE checksum recomputed. The image's certificate table must
// end at the end of the file.
Result<std::string> embedSignedSetup(std::string_view image, const SetupConfig& config);

}  // namespace zevrin::release
