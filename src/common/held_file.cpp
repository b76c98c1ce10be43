// src/common/held_file.cpp
#include "common/held_file.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/random.h"

#ifdef _WIN32
#include "common/win32.h"
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace common {
namespace {

namespace fs = std::filesystem;

std::string randomDigits(std::size_t n) {
  std::string out;
  auto bytes = randomBytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    out += static_cast<char>('0' + (bytes ? (*bytes)[i] % 10 : static_cast<unsigned>(std::rand()) % 10));
  }
  return out;
}

#ifdef _WIN32
// A security descriptor granting the current user alone full access, children inheriting.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnly() {
    if (sd) LocalFree(sd);
  }
};

Status ownerOnlyDescriptor(OwnerOnly& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Errorf("OpenProcessToken: {}", GetLastError());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const DWORD e = GetLastError();
    CloseHandle(token);
    return Errorf("GetTokenInformation: {}", e);
  }
  CloseHandle(token);
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sidText)) {
    return Errorf("ConvertSidToStringSid: {}", GetLastError());
  }
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sidText + L")";
  LocalFree(sidText);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr)) {
    return Errorf("ConvertStringSecurityDescriptorToSecurityDescriptor: {}", GetLastError());
  }
  return {};
}
#endif

}  // namespace

Result<fs::path> createPrivateTempDir(const fs::path& parent, std::string_view prefix) {
#ifdef _WIN32
  OwnerOnly acl;
  if (auto st = ownerOnlyDescriptor(acl); !st) return std::move(st).error();
  SECURITY_ATTRIBUTES sa{sizeof(sa), acl.sd, FALSE};
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = parent / (std::string(prefix) + randomDigits(10));
#ifdef _WIN32
    if (CreateDirectoryW(dir.wstring().c_str(), &sa)) return dir;
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fileErrorWin32("mkdir", dir, e);
#else
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fileError("mkdir", dir, errno);
#endif
  }
  return Errorf("mkdir {}: no unused name", (parent / prefix).string());
}

HeldFile::~HeldFile() { (void)close(); }

HeldFile::HeldFile(HeldFile&& o) noexcept : path_(std::move(o.path_)) {
#ifdef _WIN32
  handle_ = std::exchange(o.handle_, nullptr);
#else
  fd_ = std::exchange(o.fd_, -1);
#endif
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    path_ = std::move(o.path_);
#ifdef _WIN32
    handle_ = std::exchange(o.handle_, nullptr);
#else
    fd_ = std::exchange(o.fd_, -1);
#endif
  }
  return *this;
}

bool HeldFile::open() const {
#ifdef _WIN32
  return handle_ != nullptr;
#else
  return fd_ >= 0;
#endif
}

#ifdef _WIN32

Result<HeldFile> HeldFile::createNew(const fs::path& path) {
  HeldFile f;
  f.path_ = path;
  // Readers only: no one else may write, delete or rename it while it is held.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileErrorWin32("open", path, GetLastError());
  f.handle_ = h;
  return f;
}

Status HeldFile::write(std::string_view data) { return writeAllTo(handle_, path_, data); }

Status HeldFile::finishWriting() {
  if (!FlushFileBuffers(handle_)) return fileErrorWin32("sync", path_, GetLastError());
  // A program cannot be started while a handle with write access is open, so the writing
  // handle gives way to a reading one. The file is only checked through the new handle,
  // which still denies writes and deletes: whatever happened in between is caught there.
  CloseHandle(handle_);
  handle_ = nullptr;
  HANDLE h = CreateFileW(path_.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileErrorWin32("open", path_, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return fileError("open", path_, ELOOP);
  }
  handle_ = h;
  return {};
}

Result<std::array<std::uint8_t, 32>> HeldFile::sha256() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) return fileErrorWin32("seek", path_, GetLastError());
  Sha256 h;
  std::string buf(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return fileErrorWin32("read", path_, GetLastError());
    }
    if (n == 0) break;
    h.update(asBytes(std::string_view(buf.data(), n)));
  }
  return h.finish();
}

// Renames and deletes are denied while the handle is open.
bool HeldFile::stillAtPath() const { return handle_ != nullptr; }

Status HeldFile::close() {
  if (!handle_) return {};
  const BOOL ok = CloseHandle(handle_);
  handle_ = nullptr;
  if (!ok) return fileErrorWin32("close", path_, GetLastError());
  return {};
}

void HeldFile::discard() {
  (void)close();
  DeleteFileW(path_.wstring().c_str());
}

#else

Result<HeldFile> HeldFile::createNew(const fs::path& path) {
  HeldFile f;
  f.path_ = path;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileError("open", path, errno);
  f.fd_ = fd;
  return f;
}

Status HeldFile::write(std::string_view data) { return writeAllTo(fd_, path_, data); }

Status HeldFile::finishWriting() {
  if (::fsync(fd_) != 0) return fileError("sync", path_, errno);
  return {};
}

Result<std::array<std::uint8_t, 32>> HeldFile::sha256() {
  Sha256 h;
  std::string buf(65536, '\0');
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path_, errno);
    }
    if (n == 0) break;
    h.update(asBytes(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    at += n;
  }
  return h.finish();
}

bool HeldFile::stillAtPath() const {
  struct stat held{}, named{};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
  return S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Status HeldFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fileError("close", path_, errno);
  return {};
}

void HeldFile::discard() {
  (void)close();
  ::unlink(path_.c_str());
}

#endif

}  // namespace common
