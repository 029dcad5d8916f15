/*
 * Turns a path into a socket address, or an error that names the path.
 */
#include "local/linux/socket_address.h"

#include <cstring>

namespace zevrin::local {

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One zero byte must remain at the end: a 108-byte field takes at most 107.
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return Error::make(path + ": ime utičnice je predugo ili prazno");
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace zevrin::local
