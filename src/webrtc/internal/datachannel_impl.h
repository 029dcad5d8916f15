// The data channel of the SCTP layer: its state, counters and handlers. The
// association owns the sending and closing; the channel reaches it through
// ChannelTransport, held weakly so that a channel outliving its association
// fails its sends instead of touching freed memory.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/callback_slot.h"
#include "webrtc/datachannel.h"
#include "webrtc/internal/sctp_dcep.h"

namespace zevrin::webrtc {

class DataChannelImpl;

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  virtual Error sendMessage(DataChannelImpl& ch, std::string_view data, bool binary) = 0;
  virtual void closeChannel(DataChannelImpl& ch) = 0;
};

class DataChannelImpl : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  DataChannelImpl(std::weak_ptr<ChannelTransport> transport, uint16_t stream,
                  dcep::OpenParams params, ChannelState initial);

  std::string label() const override { return params_.label; }
  ChannelState readyState() const override { return state_.load(); }
  void onOpen(std::function<void()> fn) override { onOpen_.set(std::move(fn)); }
  void onMessage(std::function<void(std::string_view data, bool binary)> fn) override {
    onMessage_.set(std::move(fn));
  }
  void onClose(std::function<void()> fn) override { onClose_.set(std::move(fn)); }
  void onBufferedAmountLow(std::function<void()> fn) override { onLow_.set(std::move(fn)); }
  Error sendText(std::string_view text) override;
  Error sendBinary(std::string_view bytes) override;
  uint64_t bufferedAmount() const override { return buffered_.load(); }
  void setBufferedAmountLowThreshold(uint64_t bytes) override { threshold_.store(bytes); }
  void close() override;

  uint16_t stream() const { return stream_; }
  const dcep::OpenParams& params() const { return params_; }
  const std::string& protocol() const { return params_.protocol; }
  uint64_t bufferedAmountLowThreshold() const { return threshold_.load(); }

  // The association's side; called on the event queue for the fire* ones.
  void setState(ChannelState s) { state_.store(s); }
  void addBuffered(uint64_t n) { buffered_.fetch_add(n); }
  // Takes n bytes off the buffered amount; true when that crossed the
  // threshold from above to at or below it.
  bool takeBuffered(uint64_t n);
  void fireOpen() { onOpen_(); }
  void fireMessage(std::string_view data, bool binary) { onMessage_(data, binary); }
  void fireClose() { onClose_(); }
  void fireBufferedAmountLow() { onLow_(); }

  // Closing progress, guarded by the association's lock.
  struct Closing {
    bool resetWanted = false;  // reset our outgoing stream once its queue is empty
    bool resetSent = false;    // the outgoing reset was requested from SCTP
    bool outDone = false;      // our outgoing stream was reset
    bool inDone = false;       // the peer reset its outgoing stream (our incoming one)
    int retries = 0;
    size_t queued = 0;  // messages of this channel in the association's send queue
  } closing;

 private:
  std::weak_ptr<ChannelTransport> transport_;
  const uint16_t stream_;
  const dcep::OpenParams params_;
  std::atomic<ChannelState> state_;
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> threshold_{0};

  CallbackSlot<void()> onOpen_;
  CallbackSlot<void(std::string_view, bool)> onMessage_;
  CallbackSlot<void()> onClose_;
  CallbackSlot<void()> onLow_;
};

}  // namespace zevrin::webrtc
