// The Windows ports against the system's own API (run under Wine in CI). What Wine cannot
// do (routes, addresses, MTU writes, DNS settings, the Wintun driver) is covered by the
// algorithms' tests over the fake IP Helper and the trust decision's tests.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/atomic_file.h"
#include "common/user_dirs.h"
#include "platform/windows/ip_helper.h"
#include "platform/windows/service_control.h"
#include "platform/windows/wintun_api.h"
#include "platform/windows/wintun_device.h"
#include "platform/windows/wintun_trust.h"
#include "wintunnel/preflight.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::windows::WinIpHelper;
using wintunnel::Family;

fs::path thisExecutable() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return fs::path(std::wstring(buf, n));
}

using wintest::Scratch;

TEST(WinIpHelper, ReadsTablesThatAgreeWithTheAdapterList) {
  WinIpHelper ip;
  auto adapters = platform::windows::listAdapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  ASSERT_FALSE(adapters->empty());
  std::set<wintunnel::Luid> luids;
  for (const auto& a : *adapters) luids.insert(a.luid);

  for (Family f : {Family::IPv4, Family::IPv6}) {
    auto rows = ip.forwardTable(f);
    ASSERT_TRUE(rows) << rows.error().message();
    for (const auto& r : *rows) {
      EXPECT_TRUE(luids.count(r.luid)) << r.destination.toString() << " on an unlisted interface";
      EXPECT_EQ(r.destination.addr.isV4(), f == Family::IPv4) << r.destination.toString();
      EXPECT_EQ(wintunnel::IpPrefix::masked(r.destination.addr, r.destination.length),
                r.destination)
          << "destinations come back masked";
    }
  }
  for (const auto& a : *adapters) {
    auto dns = ip.dnsServers(a.luid);
    ASSERT_TRUE(dns) << a.name << ": " << dns.error().message();
    EXPECT_EQ(*dns, a.dnsServers) << a.name;
    auto type = ip.interfaceType(a.luid);
    ASSERT_TRUE(type) << a.name << ": " << type.error().message();
    EXPECT_NE(*type, 0u) << a.name;
  }
  auto missing = ip.dnsServers(0xdeadbeefULL);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GetAdaptersAddresses: no adapter with LUID 0xdeadbeef");
  EXPECT_FALSE(ip.interfaceType(0xdeadbeefULL)) << "GetIfEntry2 of no interface";
}

TEST(WinIpHelper, ElevationFollowsTheToken) {
  // The same question asked through the elevation type: a full token, or a default one
  // (no split token) that holds the Administrators group.
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size));
  ::CloseHandle(token);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  BOOL member = FALSE;
  ASSERT_TRUE(::CheckTokenMembership(nullptr, admins, &member));
  ::FreeSid(admins);
  const bool want =
      type == TokenElevationTypeFull || (type == TokenElevationTypeDefault && member);
  EXPECT_EQ(WinIpHelper().processElevated(), want);
}

TEST(ScmServiceControl, InstalledNotInstalledAfterDelete) {
  using P = app::ServiceControl::Presence;
  platform::windows::ScmServiceControl services;
  const std::wstring name = L"OstrellTest" + std::to_wstring(::GetCurrentProcessId());
  EXPECT_EQ(services.servicePresence("OstrellTest" + std::to_string(::GetCurrentProcessId())),
            P::NotInstalled);

  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(scm, nullptr) << ::GetLastError();
  const std::wstring binary = L"\"" + thisExecutable().wstring() + L"\"";
  SC_HANDLE svc = ::CreateServiceW(scm, name.c_str(), name.c_str(), DELETE | SERVICE_QUERY_STATUS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << ::GetLastError();
  EXPECT_EQ(services.servicePresence("OstrellTest" + std::to_string(::GetCurrentProcessId())),
            P::Installed);
  EXPECT_TRUE(::DeleteService(svc));
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  EXPECT_EQ(services.servicePresence("OstrellTest" + std::to_string(::GetCurrentProcessId())),
            P::NotInstalled);
}

TEST(UserDirs, RoamingAppDataHoldsTheDeviceIdFile) {
  auto dir = common::userConfigDir();
  ASSERT_TRUE(dir) << dir.error().message();
  wchar_t legacy[MAX_PATH];
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, legacy), S_OK);
  EXPECT_EQ(*dir, fs::path(legacy)) << "the known folder and the older shell call agree";

  // The application's folder below it, with a file written whole and read back as the
  // device id is. A folder of this test's own keeps parallel runs apart.
  const auto folder = *dir / ("ZR VPN test " + std::to_string(::GetCurrentProcessId()));
  ASSERT_TRUE(common::createPrivateDirs(folder));
  const auto file = folder / "device.id";
  ASSERT_TRUE(common::writeFileAtomic(file, "windows-0123456789abcdef0123456789abcdef"));
  auto back = common::readFileNoFollow(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "windows-0123456789abcdef0123456789abcdef");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(WintunAdapter, OneGuidPerAdapterName) {
  // Python: d = bytearray(hashlib.sha256(b"Ostrell Wintun adapter\0ZR").digest()[:16]);
  // d[6] = d[6] & 0x0f | 0x80; d[8] = d[8] & 0x3f | 0x80; uuid.UUID(bytes=bytes(d))
  const auto text = [](const GUID& g) {
    wchar_t buf[64];
    ::StringFromGUID2(g, buf, 64);
    return std::wstring(buf);
  };
  EXPECT_EQ(text(platform::windows::wintunAdapterGuid("ZR")), L"{561C1A82-E2C7-8525-AD30-213AD5C7E69E}");
  EXPECT_EQ(text(platform::windows::wintunAdapterGuid("ZR")), text(platform::windows::wintunAdapterGuid("ZR")));
  EXPECT_NE(text(platform::windows::wintunAdapterGuid("ZR2")), text(platform::windows::wintunAdapterGuid("ZR")));
}

TEST(WintunTrust, UnsignedLibrariesAreRefusedThroughWinVerifyTrust) {
  // This test program is an amd64 image without a signature: planted as wintun.dll it must
  // be refused, and nothing is written when the build ships no copy.
  EXPECT_EQ(platform::windows::trustedSigner(thisExecutable()), L"");
  EXPECT_FALSE(platform::windows::signedBy(thisExecutable(), L"WireGuard LLC"));
  EXPECT_EQ(platform::windows::trustedSigner(L"Z:\\nonexistent\\wintun.dll"), L"");

  auto places = platform::windows::wintunPlaces();
  ASSERT_TRUE(places) << places.error().message();
  EXPECT_EQ(places->executableDir, thisExecutable().parent_path());
  EXPECT_TRUE(fs::exists(places->system32Dir / "kernel32.dll"));

  Scratch s;
  fs::copy_file(thisExecutable(), s.dir() / "wintun.dll");
  places->executableDir = s.dir();
  auto got = wintunnel::checkWintunLibrary(*places);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find((s.dir() / "wintun.dll").string() +
                                       " is neither the shipped copy nor signed by its publisher"),
            std::string::npos)
      << got.error().message();
}

TEST(WintunTrust, LoadingFailsWithoutATrustedLibrary) {
  // No wintun.dll beside the tests and none in System32 under Wine: the loader refuses
  // with the check's error rather than searching the usual DLL path.
  auto api = platform::windows::loadWintun();
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message().rfind("no amd64-compatible wintun.dll was found", 0), 0u)
      << api.error().message();
}

}  // namespace
