// A session's input: bounds the technician's values, remembers the keys and
// mouse buttons held down so that they can be released when the session
// ends (or before a lock), and throttles the logging of failures. Every
// event goes to the process's platform.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/error.h"
#include "input/keys.h"
#include "platform/platform.h"

namespace zevrin {

inline constexpr size_t kMaxTextCodePoints = 10000;
inline constexpr int64_t kMaxWheel = 2400;
inline constexpr std::chrono::seconds kInputErrInterval{5};

class inputState {
 public:
  explicit inputState(bool verbose, Clock& clock = systemClock());

  // x, y in pixels of display d, clamped to it; a display of no size is ignored.
  Error mouseMove(const Display& d, int64_t x, int64_t y);
  // b is 0 (left), 1 (middle) or 2 (right); others are ignored.
  Error button(int64_t b, bool down);
  Error wheel(int64_t dx, int64_t dy);
  // errUnknownKey for an empty name or one longer than 32 bytes, and for
  // names that the platform does not know. Only names of the key table and
  // Pause are held until released.
  Error key(const std::string& name, bool down);
  // At most 10000 code points are typed.
  Error text(const std::string& s);
  // Releases every held key and button; errors are ignored.
  void releaseAll();
  // Logs an input failure, at most once per 5 seconds.
  void logErr(const Error& err);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> keys_;
  std::array<bool, 3> buttons_{};
  const bool verbose_;
  std::optional<Clock::time_point> lastErr_;
  Clock& clock_;
};

}  // namespace zevrin
