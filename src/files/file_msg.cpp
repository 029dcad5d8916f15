/*
 * Translates between the file channel's messages and C++ values. decodeFileMsg parses one JSON
 * object into a fileMsg; the encode functions go the other way and each return one finished JSON
 * object. putNumber and splitPiece are the two halves of the binary format and must agree on byte
 * order and on kNumberBytes.
 */
#include "files/file_msg.h"

#include "core/json.h"

namespace zevrin::files {

namespace {

Error errBadNumber() {
  static const Error e = Error::make("json: polje \"id\" nije 32-bitni broj bez predznaka");
  return e;
}

}  // namespace

Result<fileMsg> decodeFileMsg(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::errNotObject();
  fileMsg m;
  // Read as 64 bits so that -1 or 4294967296 reaches the range check as it is; cast to 32 bits
  // first, they would pass as 4294967295 and 0.
  int64_t id = 0;
  if (Error e = json::first(json::get(*v, "t", m.T), json::get(*v, "id", id),
                            json::get(*v, "name", m.Name), json::get(*v, "size", m.Size),
                            json::get(*v, "dir", m.Dir), json::get(*v, "path", m.Path));
      !e.ok())
    return e;
  if (id < 0 || id > static_cast<int64_t>(UINT32_MAX)) return errBadNumber();
  m.ID = static_cast<uint32_t>(id);
  return m;
}

std::string encodeListing(std::string_view path, const std::vector<fileEntry>& entries,
                          std::string_view parent) {
  std::vector<std::string> list;
  list.reserve(entries.size());
  for (const fileEntry& e : entries)
    list.push_back(
        json::Object().str("n", e.N).optBool("d", e.D).num("s", e.S).num("m", e.M).done());
  return json::Object()
      .raw("entries", json::array(list))
      .str("parent", parent)
      .str("path", path)
      .str("t", "ls")
      .done();
}

std::string encodeStartPage(const std::vector<filePlace>& places) {
  std::vector<std::string> list;
  list.reserve(places.size());
  for (const filePlace& p : places)
    list.push_back(json::Object().str("n", p.N).str("p", p.P).done());
  // Has the same "t" as a folder listing; the empty path and the "places" key mark it as the start
  // page.
  return json::Object()
      .raw("entries", "[]")
      .str("path", "")
      .raw("places", json::array(list))
      .str("t", "ls")
      .done();
}

std::string encodeFileStart(uint32_t id, std::string_view name, int64_t size) {
  return json::Object().num("id", id).str("name", name).num("size", size).str("t", "file").done();
}

std::string encodeEnd(uint32_t id) {
  return json::Object().num("id", id).str("t", "end").done();
}

std::string encodeDone(uint32_t id, std::string_view path) {
  return json::Object().num("id", id).str("path", path).str("t", "done").done();
}

std::string encodeErr(uint32_t id, std::string_view path, std::string_view text) {
  return json::Object().str("e", text).optNum("id", id).optStr("path", path).str("t", "err").done();
}

// Fills exactly four bytes without a terminator, so out needs room for kNumberBytes: 0x01020304
// becomes 01 02 03 04.
void putNumber(char* out, uint32_t id) {
  out[0] = static_cast<char>(id >> 24);
  out[1] = static_cast<char>(id >> 16);
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id);
}

std::optional<std::pair<uint32_t, std::string_view>> splitPiece(std::string_view msg) {
  if (msg.size() < kNumberBytes) return std::nullopt;
  // Goes through unsigned char because a signed char 0x80 would widen to 0xFFFFFF80 and spoil the
  // higher bytes of the number.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(msg[i])); };
  uint32_t id = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The contents still point into msg, whose buffer must outlive them; a message of just four
  // bytes gives empty contents.
  return std::make_pair(id, msg.substr(kNumberBytes));
}

}  // namespace zevrin::files
