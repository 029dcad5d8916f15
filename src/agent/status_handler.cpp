/*
 * Answers local status requests from the running agent: the handler forwards its calls to the
 * agent's parts, and agentStatusOf() collects a status from the identity, the connection and the
 * session book. No status is kept between calls, so each one reads the current state.
 */
#include "agent/status_handler.h"

#include "agent/agent.h"
#include "agent/version.h"
#include "core/strings.h"

namespace zevrin {

namespace {

class AgentStatusHandler : public local::StatusHandler {
 public:
  explicit AgentStatusHandler(std::shared_ptr<Agent> a) : a_(std::move(a)) {}

  void noteStatusRequest() override { a_->notices().noteStatusRequest(); }
  local::agentStatus status() override { return agentStatusOf(*a_); }
  bool noPassword() override { return a_->authoriser().noPassword(); }
  std::pair<std::string, bool> openTempPassword(bool renew) override {
    return a_->authoriser().openTempPassword(renew);
  }
  void closeTempPassword() override { a_->authoriser().closeTempPassword(); }
  int endSessions(const std::string& reason) override { return a_->endSessions(reason); }

 private:
  // Shared ownership keeps the agent alive as long as the handler.
  const std::shared_ptr<Agent> a_;
};

}  // namespace

local::agentStatus agentStatusOf(Agent& agent) {
  local::agentStatus st;
  st.ID = agent.identity().config().ID;
  // The address and Online are read under separate locks, so a server move in between can pair the
  // old address with the newer state.
  st.Server = agent.connection().serverURL();
  st.Version = kVersion;
  st.Online = agent.connection().connected();
  // Makes the list present even when no session is listed.
  st.Sessions.emplace();
  // The names come from the server; the tray shows them.
  for (auto& s : agent.sessionBook().listed())
    st.Sessions->push_back(
        {s.technician.empty() ? "ID + lozinka" : escapeControls(s.technician), s.since});
  st.Installed = agent.installed();
  st.Installing = agent.installing() && !st.Installed;
  return st;
}

std::shared_ptr<local::StatusHandler> agentStatusHandler(std::shared_ptr<Agent> agent) {
  return std::make_shared<AgentStatusHandler>(std::move(agent));
}

}  // namespace zevrin
