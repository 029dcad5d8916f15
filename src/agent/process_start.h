// When the process started: taken once, before main(), and only read
// afterwards (the log package tells it).
#pragma once

#include <chrono>

namespace zevrin {

std::chrono::system_clock::time_point processStart();

}  // namespace zevrin
