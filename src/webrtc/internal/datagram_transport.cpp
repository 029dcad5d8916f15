/*
 * Maps each path state to a fixed lower-case name, with "?" for a value outside the enumeration,
 * so the result is never null.
 */
#include "webrtc/internal/datagram_transport.h"

namespace zevrin::webrtc {

const char* iceStateName(IceState s) {
  switch (s) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  return "?";
}

}  // namespace zevrin::webrtc
