// The service's side of Ctrl+Alt+Del: the service socket's handler, and the
// machine policy that lets services generate the secure attention sequence,
// set at the service's start and taken back at uninstall when the agent set
// it itself.
#pragma once

#include <memory>

#include "local/pipe_commands.h"
#include "registry/registry.h"

namespace zevrin::local {

inline constexpr const char* kSasPolicyKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char* kSasPolicyValue = "SoftwareSASGeneration";
// In the product key (registry::kProductKey): 1 when the agent created the
// policy value itself.
inline constexpr const char* kSasPolicySetValue = "SASPolicySet";

// The service socket's handler of this desktop. Linux has no secure
// attention sequence: every "sas" is answered with errSasUnavailable().
class SasService : public ServiceHandler {
 public:
  Error sendSAS() override;
};

// At the permanent service's start: makes sure the policy lets services
// send the sequence, and remembers when the agent created it. Logs what it
// did; an administrator's value that excludes services stays.
void ensureSASPolicy(registry::Registry& reg);
// At uninstall, before the product key goes: deletes the policy value if
// the agent created it.
void removeSASPolicy(registry::Registry& reg);

}  // namespace zevrin::local
