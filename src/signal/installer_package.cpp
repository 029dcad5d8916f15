/*
 * Checks an order against the configuration, fills a setup record from it and appends that to the
 * agent program's bytes; an unknown key is refused before any file is read.
 */
#include "signal/installer_package.h"

#include <algorithm>

#include "core/files.h"
#include "release/manifest.h"
#include "release/package.h"
#include "signal/store.h"

namespace zevrin::signal {

const Error& errUnknownEnrollKey() {
  static const Error e = Error::make("nepoznat ključ tvrtke");
  return e;
}

const Error& errNoAgentProgram() {
  static const Error e = Error::make("program agenta nije postavljen (-agent-program)");
  return e;
}

Result<std::string> buildInstaller(const Config& cfg, const PackageOrder& order) {
  const bool known =
      std::any_of(cfg.enrollKeys.begin(), cfg.enrollKeys.end(),
                  [&](const std::string& k) { return secretEquals(k, order.enrollKey); });
  // An empty key is refused even if the configured list holds an empty entry.
  if (order.enrollKey.empty() || !known) return errUnknownEnrollKey();
  if (cfg.agentProgram.empty()) return errNoAgentProgram();
  auto program = readFile(cfg.agentProgram);
  if (!program.ok()) return Error::wrap("program agenta", program.error());
  release::SetupConfig setup;
  setup.Server = order.server;
  setup.EnrollKey = order.enrollKey;
  setup.Company = order.company;
  setup.Password = order.password;
  // Without quick, Mode keeps the record's own default.
  if (order.quick) setup.Mode = "quick";
  // The manifest is optional, but once configured it must be readable and decode, or no package is
  // built.
  if (!cfg.agentManifest.empty()) {
    auto text = readFile(cfg.agentManifest);
    if (!text.ok()) return Error::wrap("manifest agenta", text.error());
    auto m = release::decodeManifest(*text);
    if (!m.ok()) return Error::wrap("manifest agenta", m.error());
    setup.Manifest = *m;
  }
  return release::appendSetup(*program, setup);
}

}  // namespace zevrin::signal
