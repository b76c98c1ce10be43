// ostrell-service.exe: the Windows service "Ostrell" (LocalSystem) that runs the full tunnel
// for desktop clients without administrator rights, over the named pipe. Started by the SCM;
// run from a console it serves until Ctrl+C. --install and --uninstall register it.
#include "common/win32.h"

#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authority/settings.h"
#include "client/firewall.h"
#include "client/tunnel.h"
#include "common/text.h"
#include "platform/windows/install.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/service_control.h"
#include "platform/windows/wfp_firewall.h"
#include "platform/windows/win_util.h"
#include "svcipc/redact.h"
#include "svcipc/service.h"

namespace {

namespace win = platform::windows;

// The service's own folder under ProgramData: the system and administrators write, users
// only read, nothing inherited from ProgramData (where every user may create files).
constexpr const wchar_t* kLogFolderSecurity = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
// 4 << 20 is 4,194,304 bytes. The size is compared when the log is opened, not while lines are
// written.
constexpr std::uintmax_t kLogLimit = std::uintmax_t{4} << 20;

// Filled by wmain and read by serve(), whether the SCM or a console started the process.
struct Options {
  std::wstring pipe = win::kServicePipeName;
  std::vector<std::string> controlHosts;
  // Zero means the option was not given; serve() then keeps the default of ServiceLimits.
  std::chrono::seconds holdGrace{0};
};

// Writes each line to standard error and to the log file. If the file could not be opened, the
// stream is in a failed state and lines go to standard error alone.
class ServiceLog {
 public:
  // Takes no lock, so it has to run before other threads use the log; wmain calls it ahead of the
  // service dispatcher.
  void open() {
    std::wstring base = L"C:\\ProgramData";
    PWSTR known = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) base = known;
    ::CoTaskMemFree(known);
    const std::filesystem::path dir = std::filesystem::path(base) / L"Ostrell";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSecurity, SDDL_REVISION_1, &sd, nullptr)) {
      SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
      ::CreateDirectoryW(dir.c_str(), &sa);
      ::LocalFree(sd);
    }
    path_ = dir / L"service.log";
    std::error_code ec;
    // For a missing file, file_size returns the largest value of its type, which is over the
    // limit. The rename is then tried, fails into ec and changes nothing. An oversized log
    // replaces the previous service.log.1, so one older file is kept.
    if (std::filesystem::file_size(path_, ec) > kLogLimit) {
      std::filesystem::rename(path_, dir / L"service.log.1", ec);
    }
    // Append mode keeps the lines of earlier runs, and binary mode keeps "\n" a single byte.
    file_.open(path_, std::ios::app | std::ios::binary);
  }

  void line(std::string_view text) {
    const std::string out = svcipc::redactKeys(text);
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "%s\n", out.c_str());
    if (file_) {
      file_ << common::formatRFC3339Nano(std::chrono::system_clock::now()) << ' ' << out << "\n";
      // Flushed after every line, so the last messages are with the system even if the process is
      // killed.
      file_.flush();
    }
  }

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  std::ofstream file_;
};

ServiceLog gLog;
// Stays null in a console run, which turns report() into a no-op.
SERVICE_STATUS_HANDLE gStatus = nullptr;
std::mutex gListenerMu;  // the control handler's thread closes the listener serve() owns
// Not owned: it points into serve()'s listener and is null before that is published and after
// serving ends.
win::NamedPipeListener* gListener = nullptr;
std::atomic<bool> gStopping{false};
Options gOptions;

// Pending states carry a rising check point, which tells the SCM that work goes on: the start
// report sends 1 and a later stop report 2. Running and stopped send 0.
void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  if (gStatus == nullptr) return;
  static DWORD checkPoint = 1;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Stop, shutdown and session events are accepted while running; in the pending states the mask
  // is 0.
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE : 0;
  if (exitCode != NO_ERROR) {
    // The SCM looks at the service's own code when the general code has this value. That is how
    // the 1 or 2 from serve() reaches it.
    s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = exitCode;
  }
  s.dwWaitHint = waitHint;
  s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : checkPoint++;
  ::SetServiceStatus(gStatus, &s);
}

void stop(std::string_view why) {
  // The first caller wins; a later stop returns at once, without a second log line or status
  // report.
  if (gStopping.exchange(true)) return;
  gLog.line(fmt::format("ostrell-service: stopping on {}", why));
  // Ending the runs puts routes and DNS back; the SCM is told it takes a while.
  report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
  // Closing the listener is all that happens here. It ends the accept loop, and serve() then shuts
  // the tunnel down on its own thread, so the control handler returns quickly.
  std::lock_guard lock(gListenerMu);
  if (gListener != nullptr) gListener->Close();
}

// Console and remote sessions share one word, and events not listed are logged as "change".
const char* sessionEvent(DWORD e) {
  switch (e) {
    case WTS_SESSION_LOGON:
      return "logon";
    case WTS_SESSION_LOGOFF:
      return "logoff";
    case WTS_SESSION_LOCK:
      return "lock";
    case WTS_SESSION_UNLOCK:
      return "unlock";
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      return "connect";
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      return "disconnect";
    default:
      return "change";
  }
}

DWORD WINAPI control(DWORD code, DWORD type, LPVOID data, LPVOID) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      stop("SCM stop");
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      stop("system shutdown");
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE: {
      // A user's runs and holds end with that user's clients (the service core's grace), so
      // a logoff needs nothing more here than a line in the log.
      const auto* n = static_cast<const WTSSESSION_NOTIFICATION*>(data);
      gLog.line(fmt::format("ostrell-service: session {} {}", n != nullptr ? n->dwSessionId : 0, sessionEvent(type)));
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Listens, serves until stopped, and returns the exit code (0: stopped as asked).
int serve(bool asService) {
  auto trust = authority::currentSettings();
  for (const auto& h : gOptions.controlHosts) trust.builtinHosts.emplace_back(h);
  authority::setSettings(trust);
  // The tunnel ports and the firewall are in place before the pipe exists, so the first client
  // finds them, and installedFirewall() below has something to return.
  win::InstallTunnelPorts();
  client::InstallFirewall(std::make_shared<win::WfpFirewall>());

  auto listener = win::NamedPipeListener::Listen(gOptions.pipe);
  if (!listener) {
    gLog.line("ostrell-service: " + listener.error().message());
    return 1;
  }
  svcipc::ServiceLimits limits;
  if (gOptions.holdGrace.count() > 0) limits.holdGrace = gOptions.holdGrace;
  svcipc::TunnelService svc(svcipc::TunnelService::Config{
      .run = client::RunWithOptions,
      .log = [](std::string_view line) { gLog.line(line); },
      .identify = win::namedPipePeerIdentity(),
      .limits = limits,
      .firewall = client::installedFirewall(),
  });
  {
    std::lock_guard lock(gListenerMu);
    gListener = listener->get();
    // A stop that came before this block found gListener null and closed nothing, but had already
    // set gStopping. Checking the flag under the same mutex closes the listener here, so the
    // accept loop does not outlive that stop.
    if (gStopping) gListener->Close();
  }
  // Reported once the pipe is listening. If listening fails, the service goes from start pending
  // straight to stopped with code 1.
  if (asService) report(SERVICE_RUNNING);
  const std::string name = win::narrow(gOptions.pipe);
  std::printf("LISTENING %s\n", name.c_str());
  std::fflush(stdout);
  gLog.line("ostrell-service: listening on " + name);
  auto served = svcipc::ServeConnections(svc, [&listener] { return (*listener)->Accept(); },
                                         [](std::string_view line) { gLog.line(line); });
  {
    // Cleared while the listener still exists, so a late stop() cannot call Close on a destroyed
    // object.
    std::lock_guard lock(gListenerMu);
    gListener = nullptr;
  }
  if (!served) gLog.line("ostrell-service: listener failed: " + served.error().message());
  // Runs after both a requested stop and a listener failure, before the exit code is chosen.
  svc.Shutdown();
  gLog.line("ostrell-service: stopped");
  // A failure ends the process with an error of its own, which the SCM's recovery restarts.
  return served ? 0 : 2;
}

// The arguments the SCM passes here are ignored; the options were already parsed by wmain from the
// process command line.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  gStatus = ::RegisterServiceCtrlHandlerExW(win::kServiceName, control, nullptr);
  if (gStatus == nullptr) return;
  // The hint gives serve() ten seconds to get from here to its running report.
  report(SERVICE_START_PENDING, NO_ERROR, 10000);
  const int code = serve(true);
  report(SERVICE_STOPPED, static_cast<DWORD>(code));
}

BOOL WINAPI consoleControl(DWORD) {
  // Returning TRUE after this keeps Ctrl+C from ending the process by default, so serve() can
  // finish its clean-up and return.
  stop("console signal");
  return TRUE;
}

int usage() {
  std::fprintf(stderr,
               "usage: ostrell-service [--install|--uninstall] [--pipe NAME] [--control-host HOST]... "
               "[--hold-grace SECONDS]\n");
  return 2;
}

std::filesystem::path selfPath() {
  // Large enough for the longest extended path, 32,767 characters plus the terminator. The resize
  // cuts it to the returned length, which is 0 on failure and gives an empty path.
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool install = false;
  bool uninstall = false;
  std::vector<std::wstring> serviceArgs;  // what the installed service is started with
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == L"--install") {
      install = true;
    } else if (a == L"--uninstall") {
      uninstall = true;
    } else if (a == L"--pipe" && hasValue) {
      gOptions.pipe = argv[++i];
      // Option and value are stored as a pair. `--install --pipe X --hold-grace 60` yields --pipe,
      // X, --hold-grace, 60; --install is left out, so the installed service starts serving
      // instead of installing again.
      serviceArgs.insert(serviceArgs.end(), {a, gOptions.pipe});
    } else if (a == L"--control-host" && hasValue) {
      // A deployment's own control hosts beside the built-in ones.
      gOptions.controlHosts.push_back(win::narrow(argv[++i]));
      serviceArgs.insert(serviceArgs.end(), {a, argv[i]});
    } else if (a == L"--hold-grace" && hasValue) {
      wchar_t* end = nullptr;
      const long s = std::wcstol(argv[++i], &end, 10);
      // "60" passes; "60s" stops at the "s", and "0" or "86401" is out of range.
      if (end == nullptr || *end != L'\0' || s < 1 || s > 86400) return usage();
      gOptions.holdGrace = std::chrono::seconds(s);
      serviceArgs.insert(serviceArgs.end(), {a, argv[i]});
    } else {
      return usage();
    }
  }
  if (install && uninstall) return usage();
  if (install) {
    // Runs after the whole command line is parsed, so options written after --install are
    // registered too.
    if (auto st = win::InstallService(selfPath().wstring(), serviceArgs); !st) {
      std::fprintf(stderr, "ostrell-service: install: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("ostrell-service: installed the service Ostrell\n");
    return 0;
  }
  if (uninstall) {
    if (auto st = win::UninstallService(); !st) {
      std::fprintf(stderr, "ostrell-service: uninstall: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("ostrell-service: removed the service Ostrell\n");
    return 0;
  }

  gLog.open();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(win::kServiceName), serviceMain}, {nullptr, nullptr}};
  // Blocks while the service runs, with serviceMain on a thread of its own. The 0 says the
  // dispatcher ended normally; the service's result went to the SCM through report().
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  // This error means the SCM did not start the process, so it goes on as a console run; any other
  // error ends it.
  if (::GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    gLog.line("ostrell-service: " + win::lastError("StartServiceCtrlDispatcher").message());
    return 1;
  }
  // Started from a console rather than by the SCM.
  ::SetConsoleCtrlHandler(consoleControl, TRUE);
  // In a console run the result of serve() becomes the exit status of the process.
  return serve(false);
}
