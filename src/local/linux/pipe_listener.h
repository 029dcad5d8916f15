// Taking a socket name for a server. While one process serves a name no
// other may take it; a socket file left behind by a server that died is
// replaced. The name is held by an exclusive lock on a file beside the
// socket (NAME.lock), which the kernel drops with the process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "local/linux/owned_fd.h"
#include "local/pipe_server.h"

namespace zevrin::local {

// Another live process serves the name.
const Error& errPipeInUse();  // "kanal već poslužuje drugi proces"

class PipeListener {
 public:
  // Creates the socket's folder when it is missing (mode 0755), takes the
  // name and listens on it (non-blocking). The socket file's mode lets
  // every local user connect (0666), or root only (0600); the server checks
  // each peer as well.
  static Result<std::unique_ptr<PipeListener>> claim(const std::string& path, PipeAccess access);
  // Removes the socket file while it is still the one this listener made.
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  int fd() const { return sock_.get(); }
  const std::string& path() const { return path_; }

 private:
  PipeListener() = default;
  std::string path_;
  OwnedFd lock_;
  OwnedFd sock_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace zevrin::local
