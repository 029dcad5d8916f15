// Reading the setup record at the end of an installer package.
//
// Unsigned form, after the last byte of the program:
//   JSON text (n bytes) | n (u32 LE) | "ZVNSETUP"
// Signed form, at the end of a PE image's certificate table:
//   JSON text (n bytes) | prior table size | prior dwLength of the first
//   certificate entry | prior CheckSum | n | "ZVNSIGN1"   (all u32 LE)
// The prior values give back the exact bytes of the signed program.
//
// Everything here works on bytes or through a read callback, with no file
// access of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/setup_config.h"

namespace zevrin::release {

inline constexpr size_t kMaxSetupJson = 16384;
inline constexpr std::string_view kSetupMagic = "ZVNSETUP";
inline constexpr std::string_view kSignedSetupMagic = "ZVNSIGN1";

// "nema ugrađene konfiguracije": the file carries no setup record.
const Error& errNoSetup();
// A signed trailer whose certificate table does not fit the placement rules.
const Error& errBadSignedSetup();

// Reads exactly n bytes at offset; a short read is an error.
using ReadAt = std::function<Result<std::string>(uint64_t offset, size_t n)>;

struct FoundSetup {
  SetupConfig config;
  uint64_t jsonOffset = 0;  // where the JSON text starts in the file
};

// Reads only the 12-byte tail and the JSON text of a file of the given size.
// errNoSetup when there is no valid trailer; read errors unchanged; an
// undecodable text: "konfiguracija instalacije: <cause>".
Result<FoundSetup> readSetup(const ReadAt& readAt, uint64_t fileSize);
// readSetup over bytes in memory.
Result<FoundSetup> readSetupBytes(std::string_view file);

struct SplitPackage {
  SetupConfig config;
  std::string program;  // the program bytes as released
};

// The record and the program bytes of a whole package: for the unsigned form
// the bytes before the JSON text, for the signed form the restored signed
// program. The errors of readSetup, errNoSetup included, or
// errBadSignedSetup.
Result<SplitPackage> splitSetup(std::string_view file);

}  // namespace zevrin::release
