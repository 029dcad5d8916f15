// The service as a systemd system unit NAME.service: a unit file in
// /etc/systemd/system, enabled for the boot, driven through systemctl (run
// directly, without a shell).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "install/service_control.h"

namespace zevrin::install {

struct SystemdPaths {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
};

// The variables whose values the unit hands to the service, so that it
// finds the installation where the installing command put it.
const std::vector<std::string>& layoutVariables();

// From what systemctl shows of a unit (LoadState, ActiveState, SubState).
ServiceQuery queryFromShow(const std::map<std::string, std::string>& props);

class SystemdServices : public ServiceControl {
 public:
  explicit SystemdServices(std::string name, SystemdPaths paths = {});
  std::string name() const override { return name_; }
  Error install(const ServiceSpec& spec) override;
  Error setRecovery() override;
  Result<bool> recoveryIntact() override;
  Error start() override;
  Error sendStop() override;
  Result<ServiceQuery> query() override;
  Error remove() override;

  std::string unitName() const { return name_ + ".service"; }
  std::string unitPath() const;

 private:
  // Runs systemctl with args; its output as the error of a failure.
  Result<std::string> systemctl(const std::vector<std::string>& args);
  Result<std::map<std::string, std::string>> show(const std::vector<std::string>& props);

  std::string name_;
  SystemdPaths paths_;
};

}  // namespace zevrin::install
