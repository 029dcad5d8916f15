// The temporary service as a runtime systemd unit: a unit file in
// /run/systemd/system (gone at the next boot), not enabled, no restarts.
#pragma once

#include <string>
#include <vector>

#include "install/linux/systemd_services.h"
#include "quick/temp_service.h"

namespace zevrin::quick {

inline constexpr const char* kRuntimeUnitDir = "/run/systemd/system";

// The unit's text: program and args as one ExecStart= line, env (may be
// empty) as its Environment= value.
std::string runtimeUnit(const std::string& program, const std::vector<std::string>& args,
                        const std::string& env);

class RuntimeUnit : public TempService {
 public:
  explicit RuntimeUnit(std::string name, install::SystemdPaths paths = {kRuntimeUnitDir});
  Error create(const std::string& program, const std::vector<std::string>& args) override;
  Error start() override;
  Result<bool> sendStop() override;
  Result<bool> active() override;
  Error remove() override;

 private:
  install::SystemdServices units_;
  install::SystemdPaths paths_;
};

}  // namespace zevrin::quick
