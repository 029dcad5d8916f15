// The address of a Unix-domain socket file.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "core/error.h"

namespace zevrin::local {

// An error when path does not fit the address.
Result<sockaddr_un> unixAddress(const std::string& path);

}  // namespace zevrin::local
