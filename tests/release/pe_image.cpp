/*
 * Builds a PE image inside a zero-filled string. The offsets are computed first, from the headers
 * to the body to the certificate table, and then each field is written at its offset, so a field
 * that is not written stays zero. The bytes depend on the spec alone, so the same spec gives the
 * same image again. The checksum goes in last because it covers the other bytes.
 */
#include "pe_image.h"

#include "release/le_bytes.h"
#include "release/pe.h"

namespace zevrin::release_test {

using release::peChecksum;
using release::putU32;

static void putU16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

PeImage makeSignedPE(const PeImageSpec& spec) {
  PeImage img;
  img.lfanew = spec.lfanew;
  const size_t opt = spec.lfanew + 24;  // optional header
  const size_t optSize = spec.pe32plus ? 240 : 224;
  const size_t dirs = opt + (spec.pe32plus ? 112 : 96);
  const size_t sections = opt + optSize;
  // Rounds the end of the 40-byte section header up to 8. With the default spec the section
  // headers start at 392, the body at 432 and the table at 3432.
  const size_t body = (sections + 40 + 7) / 8 * 8;
  const size_t table = (body + spec.bodySize + 7) / 8 * 8;
  img.entryLength = static_cast<uint32_t>(8 + spec.certDataSize);
  img.tableSize = (img.entryLength + 7) / 8 * 8;
  img.tableOffset = static_cast<uint32_t>(table);
  img.checksumOffset = spec.lfanew + 88;
  // Entry 4 of the data directories, 8 bytes each; its first half is a file offset, not an RVA.
  img.securityOffset = dirs + 32;

  std::string& b = img.bytes;
  b.assign(table + img.tableSize, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  putU32(b, 60, spec.lfanew);
  for (size_t i = 64; i < spec.lfanew; ++i) b[i] = static_cast<char>(0x0E + i % 7);  // stub
  b.replace(spec.lfanew, 4, std::string("PE\0\0", 4));
  putU16(b, spec.lfanew + 4, spec.pe32plus ? 0x8664 : 0x014C);  // machine
  putU16(b, spec.lfanew + 6, 1);                                // one section
  putU16(b, spec.lfanew + 20, static_cast<uint16_t>(optSize));
  putU16(b, spec.lfanew + 22, 0x0022);  // executable, large-address aware
  putU16(b, opt, spec.pe32plus ? 0x20B : 0x10B);
  putU32(b, opt + (spec.pe32plus ? 108 : 92), 16);  // NumberOfRvaAndSizes
  putU32(b, dirs + 32, img.tableOffset);
  putU32(b, dirs + 36, img.tableSize);
  b.replace(sections, 8, std::string(".text\0\0\0", 8));
  putU32(b, sections + 16, static_cast<uint32_t>(spec.bodySize));  // SizeOfRawData
  putU32(b, sections + 20, static_cast<uint32_t>(body));           // PointerToRawData
  uint32_t x = 0x9E3779B9;
  for (size_t i = 0; i < spec.bodySize; ++i) {
    x = x * 1664525 + 1013904223;
    b[body + i] = static_cast<char>(x >> 24);
  }
  putU32(b, table, img.entryLength);
  putU16(b, table + 4, 0x0200);  // WIN_CERT_REVISION_2_0
  putU16(b, table + 6, 0x0002);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  for (size_t i = 0; i < spec.certDataSize; ++i)
    b[table + 8 + i] = static_cast<char>(0x30 + i % 64);
  putU32(b, img.checksumOffset, peChecksum(b, img.checksumOffset));
  return img;
}

}  // namespace zevrin::release_test
