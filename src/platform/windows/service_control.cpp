// src/platform/windows/service_control.cpp
#include "platform/windows/service_control.h"

#include "platform/windows/win_util.h"

#include <sddl.h>

#include <chrono>
#include <thread>

#include "svcipc/protocol.h"

namespace platform::windows {
namespace {

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// A command-line argument quoted the way CommandLineToArgvW splits it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Interactive users may query, start and stop the service (the client starts it on demand);
// the system and administrators keep full control.
constexpr const wchar_t* kServiceSecurity =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)";

common::Status configure(SC_HANDLE svc) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(L"Runs the Ostrell full tunnel for the desktop client.")};
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return lastError("ChangeServiceConfig2(description)");
  }
  // Restarted after 5 s, 10 s and then every 30 s; the count starts again after a day.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return lastError("ChangeServiceConfig2(failure actions)");
  }
  // A service that stops with an error of its own counts as failed, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    const BOOL ok = ::SetServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, sd);
    const DWORD e = ::GetLastError();
    ::LocalFree(sd);
    if (!ok) return winError("SetServiceObjectSecurity", e);
  }
  return {};
}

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

common::Status ScmServiceManager::Connect() {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return lastError("OpenSCManager");
  return {};
}

common::Result<svcipc::ServiceManager::State> ScmServiceManager::Query() {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return lastError("OpenSCManager");
  ScHandle svc{::OpenServiceW(scm.h, name_.c_str(), SERVICE_QUERY_STATUS)};
  if (svc.h == nullptr) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return svcipc::ErrServiceNotInstalled;
    return lastError("OpenService");
  }
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(svc.h, &status)) return lastError("QueryServiceStatus");
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      return State::Stopped;
    case SERVICE_RUNNING:
      return State::Running;
    default:
      return State::Pending;
  }
}

common::Status ScmServiceManager::Start() {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return lastError("OpenSCManager");
  ScHandle svc{::OpenServiceW(scm.h, name_.c_str(), SERVICE_QUERY_STATUS | SERVICE_START)};
  if (svc.h == nullptr) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED) return {};  // the system starts it at boot
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return svcipc::ErrServiceNotInstalled;
    return winError("OpenService", e);
  }
  if (!::StartServiceW(svc.h, 0, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_SERVICE_ALREADY_RUNNING && e != ERROR_ACCESS_DENIED) return winError("StartService", e);
  }
  return {};
}

common::Status InstallService(const std::wstring& program, const std::vector<std::wstring>& args,
                              const std::wstring& name) {
  // The program always quoted: unquoted, a path with spaces names other programs first.
  std::wstring command = L"\"" + program + L"\"";
  for (const auto& a : args) command += L" " + quoteArg(a);
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (scm.h == nullptr) return lastError("OpenSCManager");
  ScHandle svc{::CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr)};
  if (svc.h == nullptr) {
    if (::GetLastError() != ERROR_SERVICE_EXISTS) return lastError("CreateService");
    svc.h = ::OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS);
    if (svc.h == nullptr) return lastError("OpenService");
    // An update points the registration at this program as LocalSystem again.
    if (!::ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"", name.c_str())) {
      return lastError("ChangeServiceConfig");
    }
  }
  return configure(svc.h);
}

common::Status UninstallService(const std::wstring& name) {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return lastError("OpenSCManager");
  ScHandle svc{::OpenServiceW(scm.h, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (svc.h == nullptr) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return lastError("OpenService");
  }
  SERVICE_STATUS status{};
  ::ControlService(svc.h, SERVICE_CONTROL_STOP, &status);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::QueryServiceStatus(svc.h, &status) && status.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!::DeleteService(svc.h) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return lastError("DeleteService");
  return {};
}

}  // namespace platform::windows
