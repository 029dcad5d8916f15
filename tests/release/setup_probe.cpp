// Started as an installer package by the package tool's tests: prints what
// the program finds in its own file, one "key=value" line each.
//   setup_probe [public key text]
#include <cstdio>
#include <string>

#include "release/check_signed.h"
#include "release/crypto.h"
#include "release/own_exe.h"
#include "release/setup_config.h"

int main(int argc, char** argv) {
  using namespace zevrin::release;
  OwnSetup own = ownSetup();
  std::printf("path=%s\n", own.path.c_str());
  std::printf("setup=%s\n", own.setup ? encodeSetupConfig(*own.setup).c_str() : "none");
  auto exe = readOwnExe();
  if (!exe.ok()) {
    std::printf("error=%s\n", exe.error().text().c_str());
    return 1;
  }
  std::printf("program=%zu %s\n", exe->program.size(), sha256Hex(exe->program).c_str());
  if (argc > 1) {
    zevrin::Error e =
        checkSignedWith(argv[1], exe->program, exe->setup ? exe->setup->Manifest : std::nullopt);
    std::printf("signed=%s\n", e.ok() ? "ok" : e.text().c_str());
  }
  return 0;
}
