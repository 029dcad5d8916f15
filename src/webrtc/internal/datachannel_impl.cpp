/*
 * Passes sends and closing on to the association and does the threshold arithmetic for buffered
 * bytes; with the association gone, sends return errSctpClosed() and close() does nothing.
 */
#include "webrtc/internal/datachannel_impl.h"

namespace zevrin::webrtc {

Error errSctpClosed() {
  static const Error e = Error::make("SCTP veza je zatvorena");
  return e;
}

DataChannelImpl::DataChannelImpl(std::weak_ptr<ChannelTransport> transport, uint16_t stream,
                                 dcep::OpenParams params, ChannelState initial)
    : transport_(std::move(transport)),
      stream_(stream),
      params_(std::move(params)),
      state_(initial) {}

Error DataChannelImpl::sendText(std::string_view text) {
  auto t = transport_.lock();
  if (!t) return errSctpClosed();
  return t->sendMessage(*this, text, false);
}

Error DataChannelImpl::sendBinary(std::string_view bytes) {
  auto t = transport_.lock();
  if (!t) return errSctpClosed();
  return t->sendMessage(*this, bytes, true);
}

void DataChannelImpl::close() {
  if (auto t = transport_.lock()) {
    t->closeChannel(*this);
  }
}

bool DataChannelImpl::takeBuffered(uint64_t n) {
  if (n == 0) return false;
  // Working from the value fetch_sub returns lets only one of several concurrent calls see the
  // crossing. With threshold 100, taking 60 from 150 gives true; taking 10 more from 90 gives
  // false.
  uint64_t before = buffered_.fetch_sub(n);
  uint64_t after = before - n;
  uint64_t thr = threshold_.load();
  return before > thr && after <= thr;
}

}  // namespace zevrin::webrtc
