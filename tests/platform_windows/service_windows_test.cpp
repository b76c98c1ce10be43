// ostrell-service.exe under the service control manager: installed by --install, started
// through the SCM by the client's StartService, driven over its pipe, stopped by the SCM and
// removed by --uninstall.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/windows/named_pipe.h"
#include "platform/windows/service_control.h"
#include "platform/windows/win_util.h"
#include "svcipc/protocol.h"
#include "svcipc/remote.h"
#include "windows_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace win = platform::windows;
using wintest::selfSID;
using wintest::windowsPath;

int runService(const std::wstring& args) {
  std::wstring command = L"\"" + windowsPath(OSTRELL_SERVICE_EXE) + L"\" " + args;
  STARTUPINFOW si{sizeof(si)};
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

struct Scm {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = nullptr;
  ~Scm() {
    if (svc != nullptr) ::CloseServiceHandle(svc);
    if (scm != nullptr) ::CloseServiceHandle(scm);
  }
};

DWORD waitState(SC_HANDLE svc, DWORD want) {
  SERVICE_STATUS s{};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::QueryServiceStatus(svc, &s) && s.dwCurrentState != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return s.dwCurrentState;
}

std::string serviceLog() {
  PWSTR base = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base) != S_OK) return {};
  std::ifstream in(std::filesystem::path(std::wstring(base) + L"\\Ostrell\\service.log"), std::ios::binary);
  ::CoTaskMemFree(base);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WindowsService, InstalledStartedThroughTheScmServedOverThePipeAndStoppedCleanly) {
  struct Cleanup {
    ~Cleanup() { runService(L"--uninstall"); }
  } cleanup;
  ASSERT_EQ(runService(L"--install --hold-grace 5"), 0);
  win::ScmServiceManager manager;
  auto state = manager.Query();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, svcipc::ServiceManager::State::Stopped) << "installed, not yet started";

  Scm scm;
  ASSERT_NE(scm.scm, nullptr);
  scm.svc = ::OpenServiceW(scm.scm, win::kServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_NE(scm.svc, nullptr) << ::GetLastError();
  {
    std::vector<std::uint8_t> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(::QueryServiceConfigW(scm.svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                      static_cast<DWORD>(buf.size()), &need));
    const auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    const std::wstring path = cfg->lpBinaryPathName;
    EXPECT_EQ(path.front(), L'"') << "a quoted program path: " << win::narrow(path);
    EXPECT_NE(path.find(L"ostrell-service.exe\" --hold-grace 5"), std::wstring::npos) << win::narrow(path);
    const std::wstring account = cfg->lpServiceStartName != nullptr ? cfg->lpServiceStartName : L"";
    EXPECT_TRUE(account.empty() || account == L"LocalSystem") << win::narrow(account);

    // Wine keeps no failure actions (it answers ERROR_INVALID_LEVEL); Windows must show them.
    if (::QueryServiceConfig2W(scm.svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()),
                               &need)) {
      const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
      ASSERT_EQ(failure->cActions, 3u) << "restarted when it fails";
      for (DWORD i = 0; i < failure->cActions; ++i) EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
    } else {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    }
  }

  // The client's way in: not running, so StartService asks the SCM and waits for the pipe.
  const auto dial = win::namedPipeDialer(win::kServicePipeName, selfSID());
  ASSERT_TRUE(common::Is(svcipc::Ping(dial).error(), svcipc::ErrServiceNotRunning));
  std::stop_source ctx;
  auto started = svcipc::StartService(ctx.get_token(), dial, svcipc::kStartWait, manager);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(waitState(scm.svc, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(svcipc::Ping(dial).ok());

  // A run the service refuses (its control host is not trusted) still ends with its "done".
  client::Options o;
  o.ConnectionString = "vpn://203.0.113.9:999/token-1";
  std::vector<std::string> events;
  o.Event = [&](std::string_view line) { events.emplace_back(line); };
  auto run = svcipc::RunRemote(ctx.get_token(), dial, "", o);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message().find("служба ostrell закрыла соединение"), std::string::npos)
      << run.error().message();
  EXPECT_EQ(run.error().message(), "Неавторизованный сервис") << "the service's own trust check";

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(scm.svc, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_EQ(waitState(scm.svc, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(::QueryServiceStatus(scm.svc, &status));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR)) << "a stop as asked is no failure";
  EXPECT_TRUE(common::Is(svcipc::Ping(dial).error(), svcipc::ErrServiceNotRunning)) << "its pipe went with it";
  const std::string log = serviceLog();
  EXPECT_NE(log.find("ostrell-service: stopping on SCM stop"), std::string::npos) << log;
  EXPECT_NE(log.find("ostrell-service: stopped"), std::string::npos) << log;

  ::CloseServiceHandle(scm.svc);
  scm.svc = nullptr;
  ASSERT_EQ(runService(L"--uninstall"), 0);
  EXPECT_TRUE(common::Is(manager.Query().error(), svcipc::ErrServiceNotInstalled));
  EXPECT_EQ(runService(L"--uninstall"), 0) << "removing what is not there is no error";
}

}  // namespace
