// src/platform/windows/named_pipe.cpp
#include "platform/windows/named_pipe.h"

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/windows/pipe_peer.h"
#include "platform/windows/win_util.h"
#include "svcipc/protocol.h"

namespace platform::windows {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(20);
constexpr auto kBusyWait = std::chrono::seconds(2);
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr DWORD kBufferSize = 65536;
// Generic read rights plus write-data: enough to exchange lines, not to change the pipe.
constexpr DWORD kClientAccess = 0x12008B;
// The server may identify the client but never act as it.
constexpr DWORD kClientQuality = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

common::Error closedError() { return common::Error(common::ErrClosed, "file already closed"); }

class PipeConn : public svcipc::Conn {
 public:
  PipeConn(HANDLE h, bool server)
      : h_(h),
        server_(server),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConn() override {
    (void)Close();
    if (readEvent_ != nullptr) ::CloseHandle(readEvent_);
    if (writeEvent_ != nullptr) ::CloseHandle(writeEvent_);
  }

  common::Result<std::size_t> Read(std::span<char> buf) override {
    std::shared_lock lock(io_);
    if (closed_) return closedError();
    if (buf.empty()) return std::size_t{0};
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    const DWORD e = overlapped(readEvent_, [&](OVERLAPPED* ov) { return ::ReadFile(h_, buf.data(), want, nullptr, ov); }, n);
    if (e == ERROR_SUCCESS || e == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
    if (closed_) return closedError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return static_cast<std::size_t>(n);
    return winError("ReadFile", e);
  }

  common::Status Write(std::string_view data) override {
    std::shared_lock lock(io_);
    while (!data.empty()) {
      if (closed_) return closedError();
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      const DWORD e =
          overlapped(writeEvent_, [&](OVERLAPPED* ov) { return ::WriteFile(h_, data.data(), want, nullptr, ov); }, n);
      if (e != ERROR_SUCCESS) {
        if (closed_) return closedError();
        return winError("WriteFile", e);
      }
      data.remove_prefix(n);
    }
    return {};
  }

  // Pending reads and writes are cancelled until they have all returned; only then does the
  // handle go, so no thread ever waits on a handle number that was reused.
  common::Status Close() override {
    if (closed_.exchange(true)) return {};
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    std::unique_lock lock(io_, std::defer_lock);
    while (!lock.try_lock()) {
      ::CancelIoEx(h_, nullptr);
      if (std::chrono::steady_clock::now() >= deadline) {
        return common::Error("svcipc: pipe I/O did not stop, handle left open");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The service's end is closed without a flush: a flush waits for a client that may never
    // read. What was written stays readable by the client after the close.
    if (!::CloseHandle(h_)) return lastError("CloseHandle");
    return {};
  }

  HANDLE handle() const { return h_; }
  bool server() const { return server_; }

 private:
  // Starts one overlapped operation and waits for it; the Win32 error code, or
  // ERROR_SUCCESS, with the bytes moved in n.
  template <typename Start>
  DWORD overlapped(HANDLE event, Start start, DWORD& n) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    if (!start(&ov)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) return e;
    }
    if (!::GetOverlappedResult(h_, &ov, &n, TRUE)) return ::GetLastError();
    return ERROR_SUCCESS;
  }

  HANDLE h_;
  bool server_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  std::shared_mutex io_;  // reads and writes shared, Close exclusive
  std::atomic<bool> closed_{false};
};

common::Result<std::vector<std::uint8_t>> sidBytes(const std::string& text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(widen(text).c_str(), &sid)) return lastError("ConvertStringSidToSid");
  const auto* p = static_cast<const std::uint8_t*>(sid);
  std::vector<std::uint8_t> out(p, p + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return out;
}

bool sameSid(PSID sid, const std::vector<std::uint8_t>& want) {
  return ::IsValidSid(sid) && ::GetLengthSid(sid) == want.size() &&
         ::EqualSid(sid, const_cast<std::uint8_t*>(want.data()));
}

// The server is account: the pipe's owner is, and so is the user of the server process's
// token when this process may read it. A standard user may not open a system process; where
// it can, a server of another account is refused whatever owner the pipe reports.
common::Status checkServer(HANDLE pipe, const std::string& account) {
  auto want = sidBytes(account);
  if (!want) return common::Wrap(std::move(want).error(), "служба ostrell: владелец канала не определён: {}");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd);
  if (r != ERROR_SUCCESS) {
    return common::Wrap(winError("GetSecurityInfo", r), "служба ostrell: не удалось прочитать владельца канала: {}");
  }
  const bool ownerOK = owner != nullptr && ::IsValidSid(owner);
  const bool isAccount = ownerOK && sameSid(owner, *want);
  ::LocalFree(sd);
  if (!ownerOK) return common::Errorf("служба ostrell: владелец канала не определён: {}", "no owner SID");
  if (!isAccount) return svcipc::ErrPipeNotSystem;

  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) return {};
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  std::uint8_t buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buf, sizeof(buf), &size)) {
    return common::Wrap(lastError("GetTokenInformation(TokenUser)"),
                        "служба ostrell: не удалось прочитать владельца канала: {}");
  }
  if (!sameSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, *want)) return svcipc::ErrPipeNotSystem;
  return {};
}

}  // namespace

std::wstring servicePipeSecurity() {
  std::wstring user = L"SY";
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    Handle token(raw);
    std::uint8_t buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    LPWSTR text = nullptr;
    if (::GetTokenInformation(token.get(), TokenUser, buf, sizeof(buf), &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      user = text;
      ::LocalFree(text);
    }
  }
  return L"O:" + user + L"D:P(A;;GA;;;SY)(A;;GA;;;" + user + L")(A;;GRGW;;;IU)";
}

svcipc::Dialer namedPipeDialer(std::wstring name, std::string serverAccount) {
  return [name, serverAccount]() -> common::Result<std::shared_ptr<svcipc::Conn>> {
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    Handle h;
    for (;;) {
      h.reset(::CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                            kClientQuality | FILE_FLAG_OVERLAPPED, nullptr));
      if (h) break;
      const DWORD e = ::GetLastError();
      h.release();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return svcipc::ErrServiceNotRunning;
      if (e == ERROR_PIPE_BUSY && std::chrono::steady_clock::now() < deadline) {
        // Returns as soon as an instance is free, or after one retry period.
        ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(kBusyRetry.count()));
        continue;
      }
      return common::Wrap(winError("CreateFile", e), "служба ostrell: {}");
    }
    if (auto st = checkServer(h.get(), serverAccount); !st) return std::move(st).error();
    return std::shared_ptr<svcipc::Conn>(std::make_shared<PipeConn>(h.release(), false));
  };
}

NamedPipeListener::NamedPipeListener(std::wstring name, std::wstring security)
    : name_(std::move(name)),
      security_(std::move(security)),
      connected_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      closing_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

NamedPipeListener::~NamedPipeListener() {
  if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
  if (connected_ != nullptr) ::CloseHandle(connected_);
  if (closing_ != nullptr) ::CloseHandle(closing_);
}

common::Result<HANDLE> NamedPipeListener::newInstance(bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(security_.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return lastError("pipe security descriptor");
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(name_.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                        PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa);
  const DWORD e = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return winError("CreateNamedPipe " + narrow(name_), e);
  return h;
}

common::Result<std::unique_ptr<NamedPipeListener>> NamedPipeListener::Listen(std::wstring name, std::wstring security) {
  auto l = std::unique_ptr<NamedPipeListener>(new NamedPipeListener(std::move(name), std::move(security)));
  if (l->connected_ == nullptr || l->closing_ == nullptr) return lastError("CreateEvent");
  auto h = l->newInstance(true);
  if (!h) return std::move(h).error();
  l->next_ = *h;
  return l;
}

common::Result<std::shared_ptr<svcipc::Conn>> NamedPipeListener::Accept() {
  // Once closed, the waiting instance goes too: a client then finds no pipe at all.
  const auto closed = [this] {
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    next_ = INVALID_HANDLE_VALUE;
    return common::Error(common::ErrClosed, "listener closed");
  };
  for (;;) {
    if (::WaitForSingleObject(closing_, 0) == WAIT_OBJECT_0) return closed();
    if (next_ == INVALID_HANDLE_VALUE) {
      auto h = newInstance(false);
      if (!h) return common::Error(svcipc::ErrAcceptTransient, "accept: " + h.error().message());
      next_ = *h;
    }
    OVERLAPPED ov{};
    ov.hEvent = connected_;
    ::ResetEvent(connected_);
    bool connected = ::ConnectNamedPipe(next_, &ov) != FALSE;
    DWORD e = connected ? ERROR_SUCCESS : ::GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (e == ERROR_IO_PENDING) {
      const HANDLE waits[] = {connected_, closing_};
      const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD n = 0;
      if (w != WAIT_OBJECT_0) ::CancelIoEx(next_, &ov);
      connected = ::GetOverlappedResult(next_, &ov, &n, TRUE) != FALSE;
      e = connected ? ERROR_SUCCESS : ::GetLastError();
      if (!connected && w != WAIT_OBJECT_0) return closed();
    }
    HANDLE client = next_;
    next_ = INVALID_HANDLE_VALUE;
    if (!connected) {
      // A client that came and went before it was taken: its instance is discarded.
      ::CloseHandle(client);
      if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) continue;
      return winError("ConnectNamedPipe", e);
    }
    // The next instance waits before this client is served, so that a client arriving now
    // finds the pipe (busy at worst) rather than no pipe at all.
    if (auto h = newInstance(false)) next_ = *h;
    return std::shared_ptr<svcipc::Conn>(std::make_shared<PipeConn>(client, true));
  }
}

void NamedPipeListener::Close() { ::SetEvent(closing_); }

HANDLE pipeHandle(svcipc::Conn& conn) {
  auto* p = dynamic_cast<PipeConn*>(&conn);
  return p != nullptr ? p->handle() : nullptr;
}

svcipc::PeerIdentity namedPipePeerIdentity() {
  return [](svcipc::Conn& conn) -> common::Result<svcipc::Peer> {
    HANDLE h = pipeHandle(conn);
    if (h == nullptr) return common::Error("not a service pipe");
    return pipeClientPeer(h);
  };
}

}  // namespace platform::windows
