// The service's side of the service manager: whether this process was
// started as the service, and the reports of its state. A seam: the Linux
// implementation speaks systemd's notification protocol.
#pragma once

namespace zevrin::service {

// Started by the service manager as a service.
bool startedAsService();
// Started and serving; the start is over.
void reportRunning();
// Stopping: what follows is the orderly end.
void reportStopping();

}  // namespace zevrin::service
