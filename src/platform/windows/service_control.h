// src/platform/windows/service_control.h
#pragma once

#include <string>
#include <vector>

#include "app/ports.h"
#include "svcipc/remote.h"

namespace platform::windows {

inline constexpr const wchar_t* kServiceName = L"Ostrell";

// Service presence from the service control manager. Only "the service does not exist"
// (1060) means not installed; any other failure leaves the answer unknown.
class ScmServiceControl : public app::ServiceControl {
 public:
  Presence servicePresence(std::string_view name) override;
};

// The tunnel service as the SCM runs it. Querying and starting need no administrator rights
// when the service's own security allows them.
class ScmServiceManager : public svcipc::ServiceManager {
 public:
  explicit ScmServiceManager(std::wstring name = kServiceName) : name_(std::move(name)) {}
  common::Status Connect() override;
  common::Result<State> Query() override;
  common::Status Start() override;

 private:
  std::wstring name_;
};

// Registers program (a full path) as the service: LocalSystem, started at boot, restarted
// by the SCM when it fails, and started (not stopped) by interactive users too. An existing
// registration is updated. args follow the program on its command line.
common::Status InstallService(const std::wstring& program, const std::vector<std::wstring>& args = {},
                              const std::wstring& name = kServiceName);
// Stops the service (waiting up to 30 s) and removes it; a service that is not there is no
// error.
common::Status UninstallService(const std::wstring& name = kServiceName);

}  // namespace platform::windows
