// The live support sessions by session ID, and the server's "bye"s for
// sessions that were not listed yet.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session_handle.h"
#include "core/clock.h"

namespace zevrin {

class SessionBook {
 public:
  // "bye"s remembered for sessions not listed yet. Only a session that is
  // answering its offer needs one (a few at a time, each done within about
  // ten seconds); beyond this the oldest is forgotten first.
  static constexpr size_t kMaxEarlyByes = 256;

  explicit SessionBook(Clock& clock) : clock_(clock) {}
  SessionBook(const SessionBook&) = delete;
  SessionBook& operator=(const SessionBook&) = delete;

  enum class Listing {
    Listed,
    Closed,         // its close has already begun
    EndedByServer,  // the technician left while the session was being set up
    Stopping,       // the agent is stopping (stopReason() says why)
    Duplicate,      // another live session holds the sid: that one stays
  };
  // Lists s under sid; a live session under sid is never replaced.
  Listing add(const std::string& sid, std::shared_ptr<SessionHandle> s);
  // Whether a live session holds sid.
  bool has(const std::string& sid);
  // Takes which out; true when it was listed under sid (a newer session with
  // the same sid may have replaced it).
  bool remove(const std::string& sid, const SessionHandle* which);
  // The server's "bye" for sid: the live session to close, if any. When
  // there is none and sid was not pending either, the session may still be
  // answering its offer: its listing is refused for a minute.
  std::shared_ptr<SessionHandle> onBye(const std::string& sid, bool wasPending);
  // Forgets the remembered "bye"s whose minute is over (on a timer).
  void pruneEarlyByes();
  size_t earlyByeCount();
  // From now on every listing is refused with Stopping; returns the live
  // sessions for the caller to close (outside the book's lock).
  std::vector<std::shared_ptr<SessionHandle>> seal(const std::string& reason);
  std::string stopReason();

  std::vector<std::shared_ptr<SessionHandle>> live();
  // The live sessions' technicians and the times they were listed, oldest
  // first.
  struct Listed {
    std::string technician;
    std::chrono::system_clock::time_point since;
  };
  std::vector<Listed> listed();
  // The technicians' names of the live sessions, in sid order.
  std::vector<std::string> technicians();
  size_t count();

 private:
  static constexpr std::chrono::seconds kEarlyByeLife{60};
  Clock& clock_;
  std::mutex mu_;  // guards everything below; never held while a session closes
  std::map<std::string, std::shared_ptr<SessionHandle>> sessions_;
  void pruneEarlyByesLocked(Clock::time_point now);
  std::map<std::string, Clock::time_point> earlyByes_;
  std::map<std::string, std::chrono::system_clock::time_point> since_;  // by sid
  bool sealed_ = false;
  std::string stopReason_;
};

}  // namespace zevrin
