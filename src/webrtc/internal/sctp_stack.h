// The process's usrsctp stack in its AF_CONN mode: SCTP packets leave through
// the stack's output callback and enter with usrsctp_conninput, never through
// sockets of its own. The stack runs while an association holds it: started
// with the first hold, finished after the last.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <cstdint>
#include <string_view>

struct socket;

namespace zevrin::webrtc {

// What the stack's callbacks reach for one association. They run on
// usrsctp's threads (its timer thread among them) and on any thread that is
// inside usrsctp, with the registry's lock held: they only queue work, and
// never call into usrsctp or out of the SCTP layer.
class SctpStackEndpoint {
 public:
  virtual ~SctpStackEndpoint() = default;
  // One SCTP packet for the layer below.
  virtual void packetOut(std::string_view packet) = 0;
  // The association's socket may have something to read, or room to write.
  virtual void socketEvent() = 0;
};

// A hold on the stack: the first starts it (with this program's settings).
void acquireSctpStack();
// Gives a hold back; the last one finishes the stack (waiting a few seconds
// at most for closed sockets to go).
void releaseSctpStack();

// Registers ep under a new AF_CONN address of the stack, which is returned.
uintptr_t registerSctpEndpoint(SctpStackEndpoint& ep);
// Ends the address; once this returns, no callback for it runs or will run.
void unregisterSctpEndpoint(uintptr_t address);

// The socket upcall, for usrsctp_set_upcall(sock, sctpSocketUpcall, address).
void sctpSocketUpcall(struct socket* so, void* address, int flags);

}  // namespace zevrin::webrtc
