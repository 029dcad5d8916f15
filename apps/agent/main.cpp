// zevrin-agent: every role of the agent in one program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/roles.h"
#include "clip/clipboard_thread.h"
#include "core/memory.h"
#include "linux/desktop_notifier.h"
#include "platform/demo.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_platform.h"
#include "session/session.h"

int main(int argc, char** argv) {
  using namespace zevrin;
  // Pictures of ended sessions go back to the system, not into the heaps.
  setMemoryPolicy();
  std::vector<std::string> args(argv + 1, argv + argc);
  ProgramHooks hooks;
  hooks.operatorDomains = ZEVRIN_OPERATOR_DOMAINS;
  hooks.notifier = newDesktopNotifier();
  // Each platform brings its clipboard.
  hooks.demoPlatform = [] {
    auto p = std::make_shared<demoPlatform>();
    useClipboard(p->clipboard());
    return p;
  };
  hooks.desktopPlatform = [](const options& o) -> Result<std::shared_ptr<platform>> {
    useClipboard(newX11Clipboard());
    // Original modes of changed monitors are remembered beside the identity file.
    return newX11Platform(std::filesystem::path(o.ConfigPath).parent_path().string());
  };
  hooks.sessionDeps = [](Agent::Deps& d) {
    d.onOffer = [](const std::shared_ptr<Agent>& a, const proto::Msg& m) { onOffer(a, m, {}); };
  };
  hooks.restoreAfterCrash = [](const std::shared_ptr<Agent>& a) {
    a->resolutions().restoreAfterCrash();
  };
  return programMain(args, hooks);
}
