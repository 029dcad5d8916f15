// SCTP (usrsctp) over the DTLS connection of a peer connection, with the
// data channel establishment protocol for channels that the remote peer opens.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "webrtc/datachannel.h"
#include "webrtc/internal/datachannel_impl.h"
#include "webrtc/internal/event_queue.h"
#include "webrtc/internal/sctp_dcep.h"

namespace zevrin::webrtc {

class SctpAssociation {
 public:
  struct Callbacks {
    // Hands one SCTP packet to the layer below (DTLS application data).
    std::function<void(std::string_view packet)> sendDown;
    // A channel that the peer opened (DATA_CHANNEL_OPEN received, ACK sent).
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;
    // The association ended (peer abort/shutdown or local close).
    std::function<void()> onClosed;
  };

  virtual ~SctpAssociation() = default;
  // Starts the association towards the peer (both sides connect; SCTP
  // resolves the simultaneous open). Call once DTLS is connected.
  virtual Error start() = 0;
  // One packet from below (DTLS application data). Packets that arrive before
  // start() are held and fed in at start().
  virtual void receiveFromBelow(std::string_view packet) = 0;
  // Closes every channel and the association; idempotent.
  virtual void close() = 0;
};

// localPort/remotePort: a=sctp-port of the answer and of the offer (5000 as a
// rule); maxMessageSize: the largest message accepted and sent (262144).
// Channel events (open, message, close, buffered-amount-low) and onChannel
// are posted to events.
Result<std::unique_ptr<SctpAssociation>> newSctpAssociation(uint16_t localPort, uint16_t remotePort,
                                                            size_t maxMessageSize,
                                                            SctpAssociation::Callbacks cb,
                                                            EventQueue& events);

// Opens a data channel from this side, in the role that the browser plays:
// DATA_CHANNEL_OPEN on the lowest free stream; the channel opens when the
// peer's DATA_CHANNEL_ACK arrives. The agent itself opens no channels; tests
// and tools that stand in for the browser use this. The association must
// have come from newSctpAssociation and be connected.
Result<std::shared_ptr<DataChannelImpl>> openSctpChannel(SctpAssociation& assoc,
                                                         const dcep::OpenParams& params);

// The channels that the association holds: open, opening or closing (for
// tests). The peer may hold at most 16 open at once; longer labels or
// protocols than 1024 bytes are refused, and so is every channel beyond
// those 16: the stream is reset at once, without a DATA_CHANNEL_ACK.
size_t sctpChannelCount(SctpAssociation& assoc);

}  // namespace zevrin::webrtc
