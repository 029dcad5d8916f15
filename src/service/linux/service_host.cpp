#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "service/service_host.h"

namespace zevrin::service {

bool startedAsService() {
  // systemd gives every process that it starts for a unit its invocation's ID.
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

void reportRunning() {
  sd_notify(0, "READY=1\nSTATUS=radi");
}

void reportStopping() {
  sd_notify(0, "STOPPING=1\nSTATUS=zaustavlja se");
}

}  // namespace zevrin::service
