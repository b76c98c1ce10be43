// src/platform/windows/service_control.h
#pragma once

#include "app/ports.h"

namespace platform::windows {

// Service presence from the service control manager. Only "the service does not exist"
// (1060) means not installed; any other failure leaves the answer unknown.
class ScmServiceControl : public app::ServiceControl {
 public:
  Presence servicePresence(std::string_view name) override;
};

}  // namespace platform::windows
