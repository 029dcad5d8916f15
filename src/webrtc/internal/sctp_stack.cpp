/*
 * Shares one usrsctp instance in the process by counting holds, and routes its callbacks to
 * endpoints. usrsctp knows an endpoint only by a number cast to a pointer; both callbacks look it
 * up in the live map under liveMu, and one for an address already ended is dropped. Starting and
 * stopping use a lock of their own, initMu, which is held across calls into usrsctp.
 */
#include "webrtc/internal/sctp_stack.h"

#include <usrsctp.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.h"

namespace zevrin::webrtc {

namespace {

struct Stack {
  std::mutex initMu;  // usrsctp_init and usrsctp_finish, users, running
  int users = 0;
  bool running = false;
  // Taken inside usrsctp callbacks: usrsctp is never called with it held.
  std::mutex liveMu;
  std::unordered_map<uintptr_t, SctpStackEndpoint*> live;
  // Counts up without reuse, so a late callback for an ended address can't reach a newer endpoint.
  // Starting at 1 keeps an address from being a null pointer.
  uintptr_t nextAddress = 1;
};

Stack& stack() {
  // Never destroyed: usrsctp's threads may still call back during exit.
  static Stack* s = new Stack;
  return *s;
}

int connOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  auto& s = stack();
  // Held through packetOut, so unregisterSctpEndpoint, which needs the same lock to erase, can't
  // return while the endpoint is in use.
  std::lock_guard<std::mutex> lk(s.liveMu);
  auto it = s.live.find(reinterpret_cast<uintptr_t>(address));
  if (it != s.live.end())
    it->second->packetOut(std::string_view(static_cast<const char*>(buffer), length));
  return 0;
}

}  // namespace

void acquireSctpStack() {
  auto& s = stack();
  std::lock_guard<std::mutex> lk(s.initMu);
  // The flag decides, not the count: after a release that could not finish usrsctp, the stack is
  // still up and must not be initialised twice.
  if (!s.running) {
    usrsctp_init(0, connOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // The default (512) would stop a 1 MiB send buffer at about half.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    s.running = true;
  }
  s.users++;
}

void releaseSctpStack() {
  auto& s = stack();
  std::lock_guard<std::mutex> lk(s.initMu);
  if (--s.users > 0 || !s.running) return;
  // Closed sockets linger in the stack for a moment.
  for (int i = 0; i < 300; i++) {
    // Nonzero while sockets remain. 300 tries with 10 ms between them make about 3 s, during which
    // initMu stays held and a new acquireSctpStack waits.
    if (usrsctp_finish() == 0) {
      s.running = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  logf("SCTP: usrsctp se nije mogao zaustaviti");
}

uintptr_t registerSctpEndpoint(SctpStackEndpoint& ep) {
  auto& s = stack();
  uintptr_t address;
  {
    std::lock_guard<std::mutex> lk(s.liveMu);
    // Entered before usrsctp learns of the address, so even the first callback finds its endpoint.
    // The map doesn't own ep, which must live until it is unregistered.
    address = s.nextAddress++;
    s.live[address] = &ep;
  }
  usrsctp_register_address(reinterpret_cast<void*>(address));
  return address;
}

void unregisterSctpEndpoint(uintptr_t address) {
  auto& s = stack();
  {
    std::lock_guard<std::mutex> lk(s.liveMu);
    s.live.erase(address);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(address));
}

void sctpSocketUpcall(struct socket*, void* address, int) {
  auto& s = stack();
  std::lock_guard<std::mutex> lk(s.liveMu);
  auto it = s.live.find(reinterpret_cast<uintptr_t>(address));
  if (it != s.live.end()) it->second->socketEvent();
}

}  // namespace zevrin::webrtc
