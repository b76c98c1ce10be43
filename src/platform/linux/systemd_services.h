// src/platform/linux/systemd_services.h
#pragma once

#include <string>

#include "app/ports.h"
#include "svcipc/remote.h"

namespace platform::linuxos {

// Service presence from systemd: the unit "<lower-case name>.service" on the system bus.
// A unit systemd reports as "not-found" is not installed; no bus means unknown.
class SystemdServiceControl : public app::ServiceControl {
 public:
  Presence servicePresence(std::string_view name) override;
};

// The service "ostrell" as systemd runs it (unit ostrell.service), over the system bus.
class SystemdServiceManager : public svcipc::ServiceManager {
 public:
  explicit SystemdServiceManager(std::string unit = "ostrell.service") : unit_(std::move(unit)) {}
  common::Status Connect() override;
  common::Result<State> Query() override;
  common::Status Start() override;

 private:
  std::string unit_;
};

}  // namespace platform::linuxos
