#include "release/setup_record.h"

#include "release/le_bytes.h"
#include "release/pe.h"

namespace zevrin::release {

const Error& errNoSetup() {
  static const Error e = Error::make("nema ugrađene konfiguracije");
  return e;
}

const Error& errBadSignedSetup() {
  static const Error e =
      Error::make("potpisani program: neispravna konfiguracija u tablici potpisa");
  return e;
}

Result<FoundSetup> readSetup(const ReadAt& readAt, uint64_t size) {
  if (size < 12) return errNoSetup();
  auto tail = readAt(size - 12, 12);
  if (!tail.ok()) return tail.error();
  std::string_view t = *tail;
  if (t.size() != 12) return errNoSetup();
  uint64_t extra;
  if (t.substr(4) == kSetupMagic)
    extra = 0;
  else if (t.substr(4) == kSignedSetupMagic)
    extra = 12;
  else
    return errNoSetup();
  const uint64_t n = getU32(t, 0);
  if (n < 1 || n > kMaxSetupJson || size < extra + 12 + n) return errNoSetup();
  FoundSetup found;
  found.jsonOffset = size - extra - 12 - n;
  auto text = readAt(found.jsonOffset, n);
  if (!text.ok()) return text.error();
  auto config = decodeSetupConfig(*text);
  if (!config.ok()) return Error::wrap("konfiguracija instalacije", config.error());
  found.config = std::move(*config);
  return found;
}

Result<FoundSetup> readSetupBytes(std::string_view file) {
  return readSetup(
      [file](uint64_t offset, size_t n) -> Result<std::string> {
        if (offset > file.size() || n > file.size() - offset)
          return Error::make("čitanje izvan datoteke");
        return std::string(file.substr(offset, n));
      },
      file.size());
}

Result<SplitPackage> splitSetup(std::string_view file) {
  auto found = readSetupBytes(file);
  if (!found.ok()) return found.error();
  SplitPackage out{std::move(found->config), {}};
  const uint64_t len = file.size();
  if (file.substr(len - 8) == kSetupMagic) {
    out.program.assign(file.substr(0, found->jsonOffset));
    return out;
  }
  const uint32_t priorSize = getU32(file, len - 24);
  const uint32_t priorLength = getU32(file, len - 20);
  const uint32_t priorChecksum = getU32(file, len - 16);
  auto pe = parsePE(file);
  if (!pe) return errBadSignedSetup();
  const uint64_t restored = uint64_t{pe->tableOffset} + priorSize;
  if (uint64_t{pe->tableOffset} + pe->tableSize != len || priorSize <= 7 ||
      priorSize < priorLength || found->jsonOffset < restored)
    return errBadSignedSetup();
  // The fields written back must lie inside the restored bytes.
  if (pe->checksumOffset + 4 > restored || pe->securityOffset + 8 > restored)
    return errBadSignedSetup();
  out.program.assign(file.substr(0, restored));
  putU32(out.program, pe->securityOffset + 4, priorSize);
  putU32(out.program, pe->tableOffset, priorLength);
  putU32(out.program, pe->checksumOffset, priorChecksum);
  return out;
}

}  // namespace zevrin::release
