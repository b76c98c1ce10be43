// src/platform/linux/systemd_services.h
#pragma once

#include "app/ports.h"

namespace platform::linuxos {

// Service presence from systemd: the unit "<lower-case name>.service" on the system bus.
// A unit systemd reports as "not-found" is not installed; no bus means unknown.
class SystemdServiceControl : public app::ServiceControl {
 public:
  Presence servicePresence(std::string_view name) override;
};

}  // namespace platform::linuxos
