// The standard log, captured for the lifetime of the object.
#pragma once

#include "support/log_capture.h"

namespace zevrin::local::testing {

using testsupport::LogCapture;

}  // namespace zevrin::local::testing
