// Builders of the signalling messages that more than one place sends.
#pragma once

#include <string>

#include "proto/msg.h"

namespace zevrin::proto {

// "bye": the session sid ends; error says why.
Msg bye(const std::string& sid, const std::string& error);
// "auth": the verdict on a connect request; an empty error approves it.
Msg auth(const std::string& sid, const std::string& error);
// "connect" by ID and password.
Msg connect(const std::string& sid, const std::string& password);
// "offer" and "answer": a session description for sid.
Msg offer(const std::string& sid, const std::string& sdp);
Msg answer(const std::string& sid, const std::string& sdp);

}  // namespace zevrin::proto
