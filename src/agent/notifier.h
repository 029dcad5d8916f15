// The seam to the desktop user: a notice shown in this computer's desktop
// session. The desktop's notification service implements it (src/linux).
#pragma once

#include <string>

#include "core/error.h"

namespace zevrin {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows text as plain text, whatever markup the desktop would read in it.
  // May block while the desktop answers; never called under a lock.
  virtual Error notify(const std::string& title, const std::string& text) = 0;
};

}  // namespace zevrin
