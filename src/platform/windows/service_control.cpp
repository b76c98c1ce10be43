/*
 * Answers whether a named Windows service exists by opening the service control manager, then the
 * service, then querying its status. The first step that fails decides the answer, and the
 * ScHandle destructors close what was opened.
 */
#include "platform/windows/service_control.h"

#include "platform/windows/win_util.h"

namespace platform::windows {
namespace {

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

}  // namespace

app::ServiceControl::Presence ScmServiceControl::servicePresence(std::string_view name) {
  // Connecting and querying the status need no administrator rights.
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return Presence::Unknown;
  ScHandle svc{::OpenServiceW(scm.h, widen(name).c_str(), SERVICE_QUERY_STATUS)};
  if (svc.h == nullptr) {
    // Evaluated before scm is destroyed, so CloseServiceHandle cannot overwrite the error code.
    return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? Presence::NotInstalled
                                                            : Presence::Unknown;
  }
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(svc.h, &status) ? Presence::Installed : Presence::Unknown;
}

}  // namespace platform::windows
