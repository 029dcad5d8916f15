#include "release/package.h"

#include "core/strings.h"
#include "release/le_bytes.h"
#include "release/pe.h"
#include "release/setup_record.h"

namespace zevrin::release {

static Result<std::string> recordText(const SetupConfig& config) {
  std::string text = encodeSetupConfig(config);
  if (text.size() > kMaxSetupJson)
    return Error::make(
        sprintf("zapis instalacije ima %zu bajtova, najviše je %zu", text.size(), kMaxSetupJson));
  return text;
}

Result<std::string> appendSetup(std::string_view program, const SetupConfig& config) {
  auto text = recordText(config);
  if (!text.ok()) return text.error();
  std::string out(program);
  out += *text;
  appendU32(out, static_cast<uint32_t>(text->size()));
  out += kSetupMagic;
  return out;
}

Result<std::string> embedSignedSetup(std::string_view image, const SetupConfig& config) {
  auto pe = parsePE(image);
  if (!pe) return Error::make("program nije PE datoteka");
  if (pe->tableOffset == 0 || pe->tableSize == 0)
    return Error::make("program nema tablicu potpisa");
  if (uint64_t{pe->tableOffset} + pe->tableSize != image.size())
    return Error::make("tablica potpisa ne završava na kraju programa");
  if (pe->tableSize < 8) return Error::make("tablica potpisa je prekratka");
  if (pe->checksumOffset + 4 > pe->tableOffset || pe->securityOffset + 8 > pe->tableOffset)
    return Error::make("tablica potpisa prekriva zaglavlje programa");
  const uint32_t priorLength = getU32(image, pe->tableOffset);
  if (priorLength > pe->tableSize)
    return Error::make("prvi zapis potpisa je dulji od tablice potpisa");
  auto text = recordText(config);
  if (!text.ok()) return text.error();

  const uint64_t tail = text->size() + 24;
  const uint64_t pad = (8 - (pe->tableSize + tail) % 8) % 8;
  const uint64_t enlarged = pe->tableSize + pad + tail;
  if (enlarged > UINT32_MAX) return Error::make("tablica potpisa bi bila prevelika");
  std::string out(image);
  out.append(pad, '\0');
  out += *text;
  appendU32(out, pe->tableSize);
  appendU32(out, priorLength);
  appendU32(out, getU32(image, pe->checksumOffset));
  appendU32(out, static_cast<uint32_t>(text->size()));
  out += kSignedSetupMagic;
  putU32(out, pe->securityOffset + 4, static_cast<uint32_t>(enlarged));
  putU32(out, pe->tableOffset, static_cast<uint32_t>(enlarged));
  putU32(out, pe->checksumOffset, peChecksum(out, pe->checksumOffset));
  return out;
}

}  // namespace zevrin::release
