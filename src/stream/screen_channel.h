// The screen data channel as the streamer uses it: binary sends, whether
// it is still open and how much it still holds unsent. The session adapts
// its data channel to it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace zevrin {

class ScreenChannel {
 public:
  virtual ~ScreenChannel() = default;
  virtual bool isOpen() const = 0;
  virtual Error sendBinary(std::string_view bytes) = 0;
  // Bytes accepted by sendBinary and not yet handed to the network.
  virtual uint64_t bufferedAmount() const = 0;
};

}  // namespace zevrin
