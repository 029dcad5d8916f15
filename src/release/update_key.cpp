#include "release/update_key.h"

#include "core/strings.h"

#ifndef ZEVRIN_UPDATE_PUBLIC_KEY
#error "ZEVRIN_UPDATE_PUBLIC_KEY must be defined by the build (empty for none)"
#endif

namespace zevrin::release {

const std::string& updatePublicKey() {
  static const std::string key = trimSpace(ZEVRIN_UPDATE_PUBLIC_KEY);
  return key;
}

}  // namespace zevrin::release
