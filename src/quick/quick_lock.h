// The process-wide lock of one-time support: one launcher at a time on the
// computer. A seam: on Linux a lock on a file in the run directory.
#pragma once

#include <memory>

#include "core/error.h"

namespace zevrin::quick {

class QuickLock {
 public:
  virtual ~QuickLock() = default;
};

// Another launcher holds the lock.
const Error&
errQuickRunning();  // "jednokratna pomoć je već pokrenuta (pogledajte otvorene prozore)"

// The lock until destroyed; errQuickRunning() when another process has it.
// Any other failure gives no lock and no error (none is returned).
Result<std::unique_ptr<QuickLock>> takeQuickLock();

}  // namespace zevrin::quick
