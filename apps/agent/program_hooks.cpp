/*
 * Gathers the hooks of the agent program: the lambdas create a platform and its clipboard only
 * when called, while the notifier and the service hooks are made at once.
 */
#include "program_hooks.h"

#include <filesystem>
#include <memory>

#include "clip/clipboard_thread.h"
#include "linux/desktop_notifier.h"
#include "platform/demo.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_platform.h"
#include "session/session.h"

namespace zevrin {

ProgramHooks agentProgramHooks(const update::Settings& updates) {
  ProgramHooks hooks;
  hooks.operatorDomains = ZEVRIN_OPERATOR_DOMAINS;
  hooks.notifier = newDesktopNotifier();
  // Each platform brings its clipboard.
  hooks.demoPlatform = [] {
    auto p = std::make_shared<demoPlatform>();
    useClipboard(p->clipboard());
    return p;
  };
  // A ConfigPath of /a/b/id.json passes the folder /a/b to the platform; a bare file name passes
  // an empty string.
  hooks.desktopPlatform = [](const options& o) -> Result<std::shared_ptr<platform>> {
    useClipboard(newX11Clipboard());
    // Original modes of changed monitors are remembered beside the identity file.
    return newX11Platform(std::filesystem::path(o.ConfigPath).parent_path().string());
  };
  hooks.sessionDeps = [](Agent::Deps& d) {
    // onOffer takes a third argument that the hook's signature lacks, so the lambda supplies an
    // empty one.
    d.onOffer = [](const std::shared_ptr<Agent>& a, const proto::Msg& m) { onOffer(a, m, {}); };
  };
  hooks.restoreAfterCrash = [](const std::shared_ptr<Agent>& a) {
    a->resolutions().restoreAfterCrash();
  };
  hooks.service = update::serviceHooks(updates);
  return hooks;
}

}  // namespace zevrin
