/*
 * Holds the devices in a map by ID, filled from JSON by load() and written back whole by save().
 * Changes made through find() or create() stay in memory until save() is called. The free
 * functions format IDs and check secrets, comparing SHA-256 digests rather than the secrets
 * themselves.
 */
#include "signal/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "core/strings.h"

namespace zevrin::signal {

namespace {

std::string sha256Raw(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::string groupID(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    // A blank goes before positions 3, 6 and so on, never first or last: "1234567" gives "123 456
    // 7".
    if (i && i % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

std::string ungroupID(std::string_view typed) {
  std::string out;
  for (char ch : typed) {
    // The cast matters: isspace() is undefined for negative values, which a plain char may hold
    // for non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(ch))) out += ch;
  }
  return out;
}

std::string sha256Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sha256Raw(s)) {
    // High four bits first: byte 0xaf gives "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
  std::string ha = sha256Raw(a), hb = sha256Raw(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

bool secretInList(std::string_view s, const std::vector<std::string>& list) {
  bool found = false;
  // The comparison does not depend on found, so a match does not end the loop early.
  for (auto& one : list) found = secretEquals(s, one) | found;
  return found;
}

bool secretMatchesHash(std::string_view secret, std::string_view hash) {
  // An empty secret matches nothing, not even the hash of an empty string.
  if (secret.empty()) return false;
  std::string h = sha256Hex(secret);
  // CRYPTO_memcmp reads h.size() bytes from both sides, so the lengths must agree first. A device
  // whose hash is still empty is turned away here. Hex digits compare as text, so a hash in
  // upper-case letters does not match.
  if (h.size() != hash.size()) return false;
  return CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0;
}

Result<DeviceStore> DeviceStore::load(const std::string& path) {
  DeviceStore st;
  st.path_ = path;
  std::error_code fsErr;
  if (path.empty() || !std::filesystem::exists(path, fsErr)) return st;
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto v = json::parse(*text);
  if (!v.ok()) return Error::wrap(path, v.error());
  const json::Value* list = json::field(*v, "devices");
  if (!v->is_object() || (list && !list->is_null() && !list->is_array())) {
    return Error::make(sprintf("%s: očekujem objekt s popisom \"devices\"", path.c_str()));
  }
  // An object without "devices", or with null there, is an empty store that keeps its path for
  // save().
  if (!list || list->is_null()) return st;
  for (auto& item : *list) {
    Device d;
    if (!item.is_object()) return Error::make(sprintf("%s: uređaj nije objekt", path.c_str()));
    Error e = json::first(
        json::get(item, "id", d.id), json::get(item, "secretSha256", d.secretHash),
        json::get(item, "name", d.name), json::get(item, "managed", d.managed),
        json::get(item, "noPassword", d.noPassword), json::get(item, "lastSeen", d.lastSeen));
    if (!e.ok()) return Error::wrap(path, e);
    if (d.id.empty()) return Error::make(sprintf("%s: uređaj bez ID-a", path.c_str()));
    // When an ID occurs twice in the file, the later entry wins.
    st.devices_[d.id] = d;
  }
  return st;
}

Error DeviceStore::save() const {
  // A store in memory only reports success without writing.
  if (path_.empty()) return {};
  json::Value list = json::Value::array();
  for (auto& [id, d] : devices_) {
    list.push_back({{"id", d.id},
                    {"secretSha256", d.secretHash},
                    {"name", d.name},
                    {"managed", d.managed},
                    {"noPassword", d.noPassword},
                    {"lastSeen", d.lastSeen}});
  }
  json::Value root = {{"devices", list}};
  if (Error e = makeParentDirs(path_); !e.ok()) return e;
  return writeFileAtomic(path_, json::encode(root, 2) + "\n");
}

Device* DeviceStore::find(std::string_view id) {
  auto it = devices_.find(id);
  // The pointer stays valid while other devices are added, since map entries do not move.
  return it == devices_.end() ? nullptr : &it->second;
}

Device& DeviceStore::create() {
  std::string id;
  do {
    id = randomDigits(9);
  } while (devices_.count(id));
  // Inserting the entry reserves the ID at once, so the next create() cannot draw it again.
  Device& d = devices_[id];
  d.id = id;
  return d;
}

}  // namespace zevrin::signal
