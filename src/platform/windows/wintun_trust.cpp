// Which wintun.dll the elevated tunnel may load: the places, the shipped copy's hash and
// the publisher's Authenticode signature.
#include "platform/windows/wintun_trust.h"

#include "common/win32.h"  // before the crypto headers, which assume it

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "common/bytes.h"
#include "platform/windows/win_util.h"
#include "wintun_settings.h"

namespace platform::windows {

#if OSTRELL_WINTUN_EMBEDDED
std::span<const std::uint8_t> embeddedWintun();
#else
// An empty span lets wintunPlaces() fill in the same fields in both kinds of build.
static std::span<const std::uint8_t> embeddedWintun() { return {}; }
#endif

namespace {

// Text that does not decode to exactly 32 bytes (64 hex digits) gives no hash at all, rather than
// a partly filled one.
std::optional<wintunnel::Sha256> shippedSha256() {
  auto bytes = common::hexDecode(OSTRELL_WINTUN_SHA256);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  wintunnel::Sha256 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

common::Result<std::filesystem::path> executableDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileNameW");
    // A path that does not fit is cut short and reported as the full buffer size, so only n below
    // that size is complete. The buffer doubles until it fits: 260, 520, 1040 characters and so
    // on.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

common::Result<std::filesystem::path> system32Dir() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return lastError("GetSystemDirectoryW");
  return std::filesystem::path(std::wstring(buf, n));
}

}  // namespace

// The verify call leaves its state open so that the signer can be read from it. The certificate
// pointers belong to that state, so the name is copied out before the closing call frees it.
std::wstring trustedSigner(const std::filesystem::path& file) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // No network during the check: revocation is not asked, the chain must still be trusted.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that there is no interactive user.
  const LONG verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::wstring signer;
  if (verdict == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr =
        prov != nullptr ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    if (sgnr != nullptr && sgnr->csCertChain > 0 && sgnr->pasCertChain != nullptr &&
        sgnr->pasCertChain[0].pCert != nullptr) {
      const PCCERT_CONTEXT cert = sgnr->pasCertChain[0].pCert;
      const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                           nullptr, 0);
      // The length includes the terminating null, so 1 means there is no name. A four-letter name
      // gives n = 5: the string grows to 5 for the call, then shrinks to 4 to drop the null.
      if (n > 1) {
        signer.resize(n);
        ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signer.data(), n);
        signer.resize(n - 1);
      }
    }
  }
  // Runs after a failed verification too, because the state must be released whatever the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return signer;
}

bool signedBy(const std::filesystem::path& file, const std::wstring& publisher) {
  // Without this test a file with no valid signature, whose signer is empty, would equal an empty
  // publisher.
  if (publisher.empty()) return false;
  return trustedSigner(file) == publisher;
}

common::Result<wintunnel::WintunPlaces> wintunPlaces() {
  auto exe = executableDir();
  if (!exe) return std::move(exe).error();
  auto sys = system32Dir();
  if (!sys) return std::move(sys).error();
  wintunnel::WintunPlaces places;
  places.executableDir = std::move(*exe);
  places.system32Dir = std::move(*sys);
  places.embedded = embeddedWintun();
  places.shippedSha256 = shippedSha256();
  // The callback owns its copy of the publisher name, so it stays valid after this function
  // returns.
  places.signedByPublisher = [publisher = widen(OSTRELL_WINTUN_PUBLISHER)](
                                 const std::filesystem::path& f) { return signedBy(f, publisher); };
  return places;
}

}  // namespace platform::windows
