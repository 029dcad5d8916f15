// Opening a data channel from this side of an association, in the role that
// the browser plays: DATA_CHANNEL_OPEN on the lowest free stream, the channel
// opens when the peer's DATA_CHANNEL_ACK arrives. The agent itself opens no
// channels; tests and tools that stand in for the browser use this.
#pragma once

#include <memory>

#include "core/error.h"
#include "webrtc/datachannel_impl.h"
#include "webrtc/sctp.h"
#include "webrtc/sctp_dcep.h"

namespace zevrin::webrtc {

// The association must have come from newSctpAssociation and be connected.
Result<std::shared_ptr<DataChannelImpl>> openSctpChannel(SctpAssociation& assoc,
                                                         const dcep::OpenParams& params);

}  // namespace zevrin::webrtc
