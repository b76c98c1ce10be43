// The IP Helper port over iphlpapi.
#include "platform/windows/ip_helper.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/windows/win_util.h"

namespace platform::windows {
namespace {

using wintunnel::Family;
using wintunnel::ForwardRow;
using wintunnel::IpAddress;
using wintunnel::IpPrefix;
using wintunnel::Luid;

// SetInterfaceDnsSettings (Windows 10 2004 and later) is missing from MinGW's headers. It is
// looked up at run time so that the program still starts on older systems.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

SetInterfaceDnsSettingsFn setInterfaceDnsSettings() {
  static const auto fn = systemFunction<SetInterfaceDnsSettingsFn>(L"iphlpapi.dll", "SetInterfaceDnsSettings");
  return fn;
}

// Wine has no interface rows; without them an interface's metric reads as 0.
using IpInterfaceEntryFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
IpInterfaceEntryFn getIpInterfaceEntryFn() {
  static const auto fn = systemFunction<IpInterfaceEntryFn>(L"iphlpapi.dll", "GetIpInterfaceEntry");
  return fn;
}

ADDRESS_FAMILY af(Family f) { return f == Family::IPv4 ? AF_INET : AF_INET6; }

SOCKADDR_INET toSockaddr(const IpAddress& a, bool v6) {
  SOCKADDR_INET s{};
  if (!v6) {
    s.Ipv4.sin_family = AF_INET;
    if (!a.empty()) std::memcpy(&s.Ipv4.sin_addr, a.to4().data(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    if (a.size() == 16) std::memcpy(&s.Ipv6.sin6_addr, a.data(), 16);
  }
  return s;
}

IpAddress fromSockaddr(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET) {
    return IpAddress::fromBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(&s.Ipv4.sin_addr), 4));
  }
  if (s.si_family == AF_INET6) {
    return IpAddress::fromBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(&s.Ipv6.sin6_addr), 16));
  }
  return {};
}

IpAddress fromSocketAddress(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return {};
  SOCKADDR_INET s{};
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= int(sizeof(sockaddr_in))) {
    std::memcpy(&s.Ipv4, sa.lpSockaddr, sizeof(sockaddr_in));
  } else if (sa.lpSockaddr->sa_family == AF_INET6 &&
             sa.iSockaddrLength >= int(sizeof(sockaddr_in6))) {
    std::memcpy(&s.Ipv6, sa.lpSockaddr, sizeof(sockaddr_in6));
  }
  return fromSockaddr(s);
}

// The row a create or delete names: interface, destination and next hop (on-link when
// empty), in the destination's family.
MIB_IPFORWARD_ROW2 forwardRow(const ForwardRow& r) {
  MIB_IPFORWARD_ROW2 row;
  ::InitializeIpForwardEntry(&row);
  const bool v6 = !r.destination.addr.isV4();
  row.InterfaceLuid.Value = r.luid;
  row.DestinationPrefix.Prefix = toSockaddr(r.destination.addr, v6);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.destination.length);
  row.NextHop = toSockaddr(r.nextHop, v6);
  row.Metric = r.metric;
  row.Protocol = RouteProtocolNetMgmt;
  return row;
}

struct MibFree {
  void operator()(void* p) const { ::FreeMibTable(p); }
};

// Addresses the system gives every interface itself.
bool systemMade(const IpAddress& a) { return a.isLinkLocalUnicast(); }

}  // namespace

common::Result<std::vector<ForwardRow>> WinIpHelper::forwardTable(Family family) {
  PMIB_IPFORWARD_TABLE2 raw = nullptr;
  if (const DWORD rc = ::GetIpForwardTable2(af(family), &raw); rc != NO_ERROR) {
    return winError("GetIpForwardTable2", rc);
  }
  std::unique_ptr<MIB_IPFORWARD_TABLE2, MibFree> table(raw);
  std::vector<ForwardRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& r = table->Table[i];
    ForwardRow row;
    row.luid = r.InterfaceLuid.Value;
    row.destination = IpPrefix::masked(fromSockaddr(r.DestinationPrefix.Prefix),
                                       r.DestinationPrefix.PrefixLength);
    row.nextHop = fromSockaddr(r.NextHop);
    row.metric = r.Metric;
    rows.push_back(std::move(row));
  }
  return rows;
}

common::Status WinIpHelper::createForwardEntry(const ForwardRow& r) {
  auto row = forwardRow(r);
  if (const DWORD rc = ::CreateIpForwardEntry2(&row); rc != NO_ERROR) {
    return winError("CreateIpForwardEntry2", rc);
  }
  return {};
}

common::Status WinIpHelper::deleteForwardEntry(const ForwardRow& r) {
  auto row = forwardRow(r);
  if (const DWORD rc = ::DeleteIpForwardEntry2(&row); rc != NO_ERROR) {
    return winError("DeleteIpForwardEntry2", rc);
  }
  return {};
}

common::Status WinIpHelper::replaceUnicastAddresses(Luid luid,
                                                    const std::vector<IpPrefix>& addresses) {
  PMIB_UNICASTIPADDRESS_TABLE raw = nullptr;
  if (const DWORD rc = ::GetUnicastIpAddressTable(AF_UNSPEC, &raw); rc != NO_ERROR) {
    return winError("GetUnicastIpAddressTable", rc);
  }
  std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, MibFree> table(raw);
  std::vector<IpPrefix> present;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid) continue;
    present.push_back({fromSockaddr(r.Address).to4(), r.OnLinkPrefixLength});
  }
  // New addresses first: the adapter is never left without one while routes point at it.
  for (const auto& want : addresses) {
    const IpPrefix p{want.addr.to4(), want.length};
    if (std::find(present.begin(), present.end(), p) != present.end()) continue;
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    row.Address = toSockaddr(p.addr, !p.addr.isV4());
    row.OnLinkPrefixLength = static_cast<UINT8>(p.length);
    row.DadState = IpDadStatePreferred;
    if (const DWORD rc = ::CreateUnicastIpAddressEntry(&row);
        rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
      return winError("CreateUnicastIpAddressEntry", rc);
    }
  }
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    auto& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid) continue;
    const IpPrefix p{fromSockaddr(r.Address).to4(), r.OnLinkPrefixLength};
    if (systemMade(p.addr)) continue;
    const bool wanted = std::any_of(addresses.begin(), addresses.end(), [&](const IpPrefix& w) {
      return w.addr.to4() == p.addr && w.length == p.length;
    });
    if (wanted) continue;
    if (const DWORD rc = ::DeleteUnicastIpAddressEntry(&r);
        rc != NO_ERROR && rc != ERROR_NOT_FOUND) {
      return winError("DeleteUnicastIpAddressEntry", rc);
    }
  }
  return {};
}

common::Result<wintunnel::IpInterfaceEntry> WinIpHelper::getIpInterfaceEntry(Luid luid,
                                                                             Family family) {
  // GetIpInterfaceEntry fills every field from the family and the LUID (Wine has no
  // InitializeIpInterfaceEntry).
  MIB_IPINTERFACE_ROW row{};
  row.Family = af(family);
  row.InterfaceLuid.Value = luid;
  const auto get = getIpInterfaceEntryFn();
  if (get == nullptr) return winError("GetIpInterfaceEntry", ERROR_CALL_NOT_IMPLEMENTED);
  if (const DWORD rc = get(&row); rc != NO_ERROR) {
    return winError("GetIpInterfaceEntry", rc);
  }
  return wintunnel::IpInterfaceEntry{row.NlMtu, row.Metric};
}

common::Status WinIpHelper::setIpInterfaceEntry(Luid luid, Family family,
                                                const wintunnel::IpInterfaceEntry& entry) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = af(family);
  row.InterfaceLuid.Value = luid;
  if (const DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR) {
    return winError("GetIpInterfaceEntry", rc);
  }
  row.NlMtu = entry.mtu;
  // Windows refuses an IPv4 row written back with the site prefix length it reported.
  if (family == Family::IPv4) row.SitePrefixLength = 0;
  if (const DWORD rc = ::SetIpInterfaceEntry(&row); rc != NO_ERROR) {
    return winError("SetIpInterfaceEntry", rc);
  }
  return {};
}

common::Result<std::uint32_t> WinIpHelper::interfaceType(Luid luid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  if (const DWORD rc = ::GetIfEntry2(&row); rc != NO_ERROR) return winError("GetIfEntry2", rc);
  return static_cast<std::uint32_t>(row.Type);
}

common::Result<std::vector<AdapterInfo>> listAdapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> buf;
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buf = std::make_unique<std::uint8_t[]>(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  std::vector<AdapterInfo> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return winError("GetAdaptersAddresses", rc);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a != nullptr; a = a->Next) {
    AdapterInfo info;
    info.luid = a->Luid.Value;
    if (a->FriendlyName != nullptr) info.name = narrow(a->FriendlyName);
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      if (auto ip = fromSocketAddress(d->Address); !ip.empty()) info.dnsServers.push_back(ip);
    }
    out.push_back(std::move(info));
  }
  return out;
}

common::Result<std::vector<IpAddress>> WinIpHelper::dnsServers(Luid luid) {
  auto adapters = listAdapters();
  if (!adapters) return std::move(adapters).error();
  for (auto& a : *adapters) {
    if (a.luid == luid) return std::move(a.dnsServers);
  }
  return common::Errorf("GetAdaptersAddresses: no adapter with LUID {:#x}", luid);
}

common::Status WinIpHelper::setDnsServers(Luid luid, const std::vector<IpAddress>& servers) {
  const auto fn = setInterfaceDnsSettings();
  if (fn == nullptr) {
    return common::Error("SetInterfaceDnsSettings is not available on this version of Windows");
  }
  NET_LUID netLuid;
  netLuid.Value = luid;
  GUID guid;
  if (const DWORD rc = ::ConvertInterfaceLuidToGuid(&netLuid, &guid); rc != NO_ERROR) {
    return winError("ConvertInterfaceLuidToGuid", rc);
  }
  std::wstring list;
  for (const auto& s : servers) {
    if (!s.isV4()) continue;
    if (!list.empty()) list += L',';
    list += widen(s.to4().toString());
  }
  std::wstring noSearchList;
  DnsInterfaceSettings settings{};
  settings.Version = kDnsInterfaceSettingsVersion1;
  settings.Flags = kDnsSettingNameServer | kDnsSettingSearchList;
  settings.NameServer = list.data();
  settings.SearchList = noSearchList.data();
  if (const DWORD rc = fn(guid, &settings); rc != NO_ERROR) {
    return winError("SetInterfaceDnsSettings", rc);
  }
  return {};
}

bool processTokenElevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

bool WinIpHelper::processElevated() { return processTokenElevated(); }

}  // namespace platform::windows
