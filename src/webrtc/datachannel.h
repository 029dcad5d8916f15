// A data channel that the remote peer opened on a peer connection.
// Events are delivered on the peer connection's event queue, one at a time,
// never while the stack holds its own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::webrtc {

enum class ChannelState { Connecting, Open, Closing, Closed };

// What sends return once the channel's SCTP association is closed or gone.
Error errSctpClosed();

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual ChannelState readyState() const = 0;

  virtual void onOpen(std::function<void()> fn) = 0;
  // binary is false for text messages.
  virtual void onMessage(std::function<void(std::string_view data, bool binary)> fn) = 0;
  virtual void onClose(std::function<void()> fn) = 0;
  virtual void onBufferedAmountLow(std::function<void()> fn) = 0;

  virtual Error sendText(std::string_view text) = 0;
  virtual Error sendBinary(std::string_view bytes) = 0;
  // Bytes accepted by send and not yet delivered: queued by the channel or
  // held by SCTP until the peer acknowledges them. Empty messages and the
  // stack's own control messages do not count.
  virtual uint64_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void close() = 0;
};

}  // namespace zevrin::webrtc
