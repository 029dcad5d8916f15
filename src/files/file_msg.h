// The file channel's messages: the console's requests (decoded into
// fileMsg), the agent's answers, and the binary pieces of file contents, each
// tagged with the number of its transfer. Pure functions without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zevrin::files {

// A request from the console. Missing keys leave a field at its zero value.
struct fileMsg {
  std::string T;     // "ls", "get", "put", "end", "cancel"
  uint32_t ID = 0;   // the transfer's number; 0 is no transfer
  std::string Name;  // "put": file name
  int64_t Size = 0;  // "put": size in bytes
  std::string Dir;   // "put": target folder; empty: the user's Downloads
  std::string Path;  // "ls": folder, empty for the start page; "get": file
};

// Decodes one text message; an error for anything that is not a JSON object
// with fields of the right types (the message is then ignored).
Result<fileMsg> decodeFileMsg(std::string_view text);

// One listed item.
struct fileEntry {
  std::string N;   // name
  bool D = false;  // a folder
  int64_t S = 0;   // size in bytes, 0 for folders
  int64_t M = 0;   // last change, milliseconds since 1970-01-01 UTC
};

// One entry of the start page.
struct filePlace {
  std::string N;  // label
  std::string P;  // path
};

// The answers. Objects built from key-value maps keep their keys in byte
// order; entries and places are records in field order.
std::string encodeListing(std::string_view path, const std::vector<fileEntry>& entries,
                          std::string_view parent);
std::string encodeStartPage(const std::vector<filePlace>& places);
std::string encodeFileStart(uint32_t id, std::string_view name, int64_t size);
std::string encodeEnd(uint32_t id);
std::string encodeDone(uint32_t id, std::string_view path);
// "id" is left out for 0, "path" when empty.
std::string encodeErr(uint32_t id, std::string_view path, std::string_view text);

// Binary messages: 4 bytes of transfer number (big-endian), then contents.
inline constexpr size_t kNumberBytes = 4;
// The longest piece of contents the agent sends in one message.
inline constexpr size_t kPieceBytes = 61440;

void putNumber(char* out, uint32_t id);
// The number and the contents of a binary message; none when it is shorter
// than the number.
std::optional<std::pair<uint32_t, std::string_view>> splitPiece(std::string_view msg);

}  // namespace zevrin::files
