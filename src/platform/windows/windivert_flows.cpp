// The per-app census on Windows: WinDivert's flow layer, installed from the executable's copy.
#include "platform/windows/windivert_flows.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "platform/windows/win_util.h"
#include "windivert_settings.h"

namespace platform::windows {

#if !OSTRELL_WINDIVERT_EMBEDDED
// Empty spans are how a build without the driver shows itself: extractDriverTo turns them into an
// error.
WinDivertFiles shippedWinDivert() { return {}; }
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kLayerFlow = 2;
// WinDivert's flow layer requires both flags: the handle observes flows and can neither block nor
// inject.
constexpr std::uint64_t kFlagsSniffRecvOnly = 1 | 4;
constexpr int kShutdownBoth = 3;
// The driver files are small; anything far larger is not a copy of them.
constexpr std::uintmax_t kMaxFileSize = 16u << 20;

// An unreadable or missing file counts as different. That leads to a rewrite in writeIfChanged and
// to a refusal in Open.
bool sameContent(const fs::path& p, std::span<const std::uint8_t> want) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  // Comparing sizes first avoids reading a file that cannot match.
  if (ec || size != want.size() || size > kMaxFileSize) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::vector<char> have{std::istreambuf_iterator<char>(in), {}};
  // The cast matters where char is signed: the byte 0x90 would read as -112 and never equal 144.
  return have.size() == want.size() && std::equal(have.begin(), have.end(), want.begin(),
                                                  [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
}

// Leaving an equal file alone matters when another process has the DLL loaded, since Windows would
// not let it be replaced.
common::Status writeIfChanged(const fs::path& p, std::span<const std::uint8_t> data) {
  if (sameContent(p, data)) return {};
  return common::writeFileAtomic(p, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

common::Status makeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Errorf("mkdir {}: {}", dir.string(), ec.message());
  if (!fs::is_directory(dir, ec)) return common::Errorf("mkdir {}: not a directory", dir.string());
  return {};
}

std::optional<fs::path> executableDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result that fills the buffer was cut short, so the buffer doubles, 260 to 520 and on,
    // until the path fits.
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

fs::path tempFallback() {
  std::error_code ec;
  return fs::temp_directory_path(ec) / "zr-windivert";
}

// A file opened for reading that nobody may write, rename or delete while it is held.
Handle holdFile(const fs::path& p) {
  // Sharing only reads makes Windows refuse writers and deletion for as long as the returned
  // handle is open.
  return Handle(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

template <typename Fn>
bool bind(HMODULE lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  return out != nullptr;
}

}  // namespace

common::Result<fs::path> extractDriverTo(const WinDivertFiles& files, const fs::path& dir) {
  if (files.dll.empty() || files.sys.empty()) {
    return common::Error("this build carries no WinDivert (built without OSTRELL_WINDIVERT_DLL and "
                         "OSTRELL_WINDIVERT_SYS)");
  }
  std::error_code ec;
  // The path must be absolute because Open loads the DLL with a search flag that demands a fully
  // qualified path.
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return common::Errorf("{}: {}", dir.string(), ec.message());
  if (auto st = makeDir(abs); !st) return std::move(st).error();
  if (auto st = writeIfChanged(abs / kWinDivertDll, files.dll); !st) return std::move(st).error();
  if (auto st = writeIfChanged(abs / kWinDivertSys, files.sys); !st) return std::move(st).error();
  return abs / kWinDivertDll;
}

common::Result<fs::path> extractDriver(const WinDivertFiles& files) {
  const auto exeDir = executableDir();
  fs::path dir = exeDir ? *exeDir / "windivert" : tempFallback();
  // The directory beside the program may not be creatable, as in a read-only install; then the
  // temporary directory is used.
  if (!makeDir(dir)) dir = tempFallback();
  return extractDriverTo(files, dir);
}

common::Result<std::unique_ptr<WinDivertFlowMonitor>> WinDivertFlowMonitor::Open(
    const WinDivertFiles& files, const std::optional<fs::path>& dir) {
  auto path = dir ? extractDriverTo(files, *dir) : extractDriver(files);
  if (!path) return common::Wrap(std::move(path).error(), "windivert: extract driver: {}");
  const fs::path sys = path->parent_path() / kWinDivertSys;
  // Held from the last look until the driver is open: what is loaded is what was compared.
  Handle holdDll = holdFile(*path);
  Handle holdSys = holdFile(sys);
  // Compared again once both files are held, because they could have changed between extraction
  // and the hold. Checking before holding would leave that gap open.
  if (!holdDll || !holdSys || !sameContent(*path, files.dll) || !sameContent(sys, files.sys)) {
    return common::Errorf("windivert: load {}: the files changed while they were installed", path->string());
  }
  // From here on, an early return runs the destructor, which unloads the DLL if it was loaded.
  std::unique_ptr<WinDivertFlowMonitor> m(new WinDivertFlowMonitor);
  // The flags limit the search for the DLL's own dependencies to its directory and System32,
  // leaving out the current directory and PATH.
  m->dll_ = ::LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m->dll_ == nullptr) {
    return common::Wrap(lastError("LoadLibraryExW"), "windivert: load {1}: {0}", path->string());
  }
  if (!bind(m->dll_, "WinDivertOpen", m->procOpen_) || !bind(m->dll_, "WinDivertRecv", m->procRecv_) ||
      !bind(m->dll_, "WinDivertClose", m->procClose_) || !bind(m->dll_, "WinDivertShutdown", m->procShutdown_)) {
    return common::Wrap(lastError("GetProcAddress"), "windivert: load {1}: {0}", path->string());
  }
  // The filter "true" matches every flow.
  m->handle_ = m->procOpen_("true", kLayerFlow, 0, kFlagsSniffRecvOnly);
  if (m->handle_ == INVALID_HANDLE_VALUE) {
    return common::Errorf("windivert: WinDivertOpen(FLOW): {}", winErrorText(::GetLastError()));
  }
  return m;
}

WinDivertFlowMonitor::~WinDivertFlowMonitor() {
  // Closing comes before unloading because the close and shutdown functions live in the DLL.
  Close();
  if (dll_ != nullptr) ::FreeLibrary(dll_);
}

client::FlowReceive WinDivertFlowMonitor::Receive(std::span<std::uint8_t, client::kFlowAddrSize> record) {
  // An aligned local buffer receives the address structure, since the caller's byte span promises
  // no alignment. Flow events carry no packet, hence the null buffer.
  alignas(8) std::uint8_t addr[client::kFlowAddrSize] = {};
  UINT got = 0;
  // On failure the result holds the Windows error code and size 0, and the caller's record is left
  // untouched.
  if (!procRecv_(handle_, nullptr, 0, &got, addr)) return {static_cast<std::uint32_t>(::GetLastError()), 0};
  std::memcpy(record.data(), addr, sizeof addr);
  return {0, sizeof addr};
}

std::string WinDivertFlowMonitor::ImageName(std::uint32_t processID) { return processImageName(processID); }

void WinDivertFlowMonitor::Shutdown() {
  // The exchange lets only the first caller through, so Shutdown may be called again, as Close
  // does.
  if (handle_ == INVALID_HANDLE_VALUE || shutDown_.exchange(true)) return;
  // Wakes a Receive that is waiting on another thread: once the queue is empty it returns with an
  // error.
  procShutdown_(handle_, kShutdownBoth);
}

void WinDivertFlowMonitor::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  Shutdown();
  // The handle is made invalid as it is closed, so the destructor after an explicit Close does
  // nothing more.
  procClose_(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

// Returns the full path in lower case, or an empty string when the process has ended or may not be
// opened.
std::string processImageName(std::uint32_t processID) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processID));
  if (!process) return {};
  // Large enough for the longest path Windows allows, so no retry is needed.
  std::vector<wchar_t> buf(32768);
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return {};
  std::string name = narrow(std::wstring_view(buf.data(), size));
  // Lowers ASCII letters only, "C:\Apps\Foo.EXE" to "c:\apps\foo.exe"; bytes of multi-byte UTF-8
  // characters lie outside A to Z and stay intact.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

void InstallWinDivertFlowMonitorFactory() {
  // Registering touches no driver: extraction and loading happen each time the factory is called,
  // and their errors go to that caller.
  client::InstallFlowMonitorFactory([]() -> common::Result<std::unique_ptr<client::FlowMonitor>> {
    auto m = WinDivertFlowMonitor::Open(shippedWinDivert());
    if (!m) return std::move(m).error();
    return std::unique_ptr<client::FlowMonitor>(std::move(*m));
  });
}

}  // namespace platform::windows
