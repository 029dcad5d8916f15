// The setup record at the end of an installer package, after the program
// (an ELF file) or inside a PE image's certificate table: any bytes give a
// record or an error, reading through the callback finds what reading the
// bytes in memory finds, a package that splits gives the same record and a
// shorter program, and the PE fields found lie inside the image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "release/pe.h"
#include "release/setup_record.h"

using namespace zevrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto pe = release::parsePE(in)) {
    fuzz::check(pe->checksumOffset + 4 <= in.size() && pe->securityOffset + 8 <= in.size(),
                "PE fields outside the image");
    (void)release::peChecksum(in, pe->checksumOffset);
  }
  auto found = release::readSetupBytes(in);
  // Reading through the callback sees what the bytes in memory give.
  auto viaRead = release::readSetup(
      [&](uint64_t off, size_t n) -> Result<std::string> {
        if (off > in.size() || n > in.size() - off) return Error::make("short read");
        return std::string(in.substr(off, n));
      },
      in.size());
  fuzz::check(found.ok() == viaRead.ok(), "the two readers disagree");
  if (found.ok()) {
    fuzz::check(found->config == viaRead->config && found->jsonOffset == viaRead->jsonOffset,
                "the two readers find different records");
    fuzz::check(found->jsonOffset < in.size(), "the record starts past the end");
  }
  auto split = release::splitSetup(in);
  if (split.ok()) {
    fuzz::check(found.ok() && split->config == found->config, "split and read disagree");
    fuzz::check(split->program.size() < in.size(), "the program is not shorter than the package");
  }
  return 0;
}
