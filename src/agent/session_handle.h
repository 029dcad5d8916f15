// The seam between the session book and the support sessions: a live
// session as the agent's bookkeeping sees it.
#pragma once

#include <string>

namespace zevrin {

class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // Ends the session once; notify: the server gets a "bye" with reason.
  // Never called with a lock of the agent held.
  virtual void close(const std::string& reason, bool notify) = 0;
  // Whether close has begun (it may end a session before it is listed).
  virtual bool closed() const { return false; }
  virtual const std::string& technician() const = 0;
};

}  // namespace zevrin
