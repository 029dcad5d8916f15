// Notices to the desktop user through the session bus's notification service.
#pragma once

#include <memory>

#include "agent/notifier.h"

namespace zevrin {

std::shared_ptr<Notifier> newDesktopNotifier();

}  // namespace zevrin
