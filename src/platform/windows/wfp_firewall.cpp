// src/platform/windows/wfp_firewall.cpp
#include "platform/windows/wfp_firewall.h"

#include "common/win32.h"

#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <memory>

#include "platform/windows/win_util.h"

namespace platform::windows {

namespace {

// The platform's identifiers (fwpmu.h of the SDK; MinGW's headers leave them out).
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
// These GUIDs are defined by Windows and must match it bit for bit: the filter engine knows layers
// and condition fields by key alone.
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kCondFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kCondLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kCondRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kCondProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kCondRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

// Flags of fwpmtypes.h that MinGW's headers leave out.
constexpr UINT32 kFilterPersistent = 0x00000001;
// The provider and the sublayer carry persistence too, because the engine refuses a persistent
// filter that refers to a shorter-lived object.
constexpr UINT32 kProviderPersistent = 0x00000001;
constexpr UINT32 kSublayerPersistent = 0x00000001;
constexpr UINT8 kProtocolUDP = 17;
constexpr UINT8 kProtocolICMPv6 = 58;
// The FWP_E_ constants are signed HRESULTs while the calls return DWORD; the cast lets the
// comparisons below run on equal types.
constexpr DWORD kFilterNotFound = static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
constexpr DWORD kSublayerNotFound = static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND);
constexpr DWORD kAlreadyExists = static_cast<DWORD>(FWP_E_ALREADY_EXISTS);

// Ours.
constexpr GUID kProvider{0x6f3b2a41, 0x9c1e, 0x4d57, {0xa8, 0x26, 0x3e, 0x91, 0x5c, 0x0b, 0x7d, 0x12}};
// This key must not change between builds: persistent filters outlive the process, and deleteOurs
// and Present recognise them by this key alone.
constexpr GUID kSublayer{0x6f3b2a42, 0x9c1e, 0x4d57, {0xa8, 0x26, 0x3e, 0x91, 0x5c, 0x0b, 0x7d, 0x12}};

// Shared by wfpFilterPlan and deleteOurs, so what is installed at a layer is also found there
// again. Taking a layer out would leave its earlier filters in place, and the sublayer could then
// not be deleted.
constexpr std::array<WfpLayer, 4> kLayers{WfpLayer::ConnectV4, WfpLayer::ConnectV6, WfpLayer::AcceptV4,
                                          WfpLayer::AcceptV6};

bool isV6(WfpLayer l) { return l == WfpLayer::ConnectV6 || l == WfpLayer::AcceptV6; }

GUID layerKey(WfpLayer l) {
  switch (l) {
    case WfpLayer::ConnectV4: return kLayerConnectV4;
    case WfpLayer::ConnectV6: return kLayerConnectV6;
    case WfpLayer::AcceptV4: return kLayerAcceptV4;
    case WfpLayer::AcceptV6: return kLayerAcceptV6;
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named
  // layer.
  return kLayerConnectV4;
}

// Closes the session on every return path of Block, Remove and Present.
class Engine {
 public:
  common::Status open() {
    // The zeroed session is not a dynamic one. Objects of a dynamic session vanish when its handle
    // closes, and these filters must outlast it.
    FWPM_SESSION0 session{};
    if (DWORD e = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h_); e != ERROR_SUCCESS) {
      // Null marks the handle as not open, so the destructor skips the close.
      h_ = nullptr;
      return winError("FwpmEngineOpen0", e);
    }
    return {};
  }
  ~Engine() {
    if (h_ != nullptr) ::FwpmEngineClose0(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// Every filter in our sublayer, then the sublayer itself.
common::Status deleteOurs(HANDLE engine) {
  // The enumeration is per layer, and it returns other programs' filters too; only those in our
  // sublayer are kept for deletion. The sublayer goes last because the engine refuses to delete
  // one that filters still refer to.
  for (WfpLayer layer : kLayers) {
    FWPM_FILTER_ENUM_TEMPLATE0 tmpl{};
    tmpl.layerKey = layerKey(layer);
    // With no conditions in the template, an overlapping match takes in the whole layer, and the
    // full action mask ignores whether a filter permits or blocks.
    tmpl.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    tmpl.actionMask = 0xFFFFFFFF;
    HANDLE en = nullptr;
    if (DWORD e = ::FwpmFilterCreateEnumHandle0(engine, &tmpl, &en); e != ERROR_SUCCESS) {
      return winError("FwpmFilterCreateEnumHandle0", e);
    }
    // Keys are copied out first, because each page is freed before the next is read and the
    // deletions wait until the enumeration is closed.
    std::vector<GUID> keys;
    for (;;) {
      FWPM_FILTER0** filters = nullptr;
      UINT32 n = 0;
      if (DWORD e = ::FwpmFilterEnum0(engine, en, 256, &filters, &n); e != ERROR_SUCCESS) {
        ::FwpmFilterDestroyEnumHandle0(engine, en);
        return winError("FwpmFilterEnum0", e);
      }
      for (UINT32 i = 0; i < n; ++i) {
        if (::IsEqualGUID(filters[i]->subLayerKey, kSublayer)) keys.push_back(filters[i]->filterKey);
      }
      ::FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
      // A page shorter than the 256 asked for is the last one: 300 filters come as 256 and then
      // 44.
      if (n < 256) break;
    }
    ::FwpmFilterDestroyEnumHandle0(engine, en);
    for (const GUID& k : keys) {
      // A filter that is already gone counts as deleted.
      if (DWORD e = ::FwpmFilterDeleteByKey0(engine, &k); e != ERROR_SUCCESS && e != kFilterNotFound) {
        return winError("FwpmFilterDeleteByKey0", e);
      }
    }
  }
  // A sublayer that was never there is no error either, which lets the first Block and a repeated
  // Remove succeed.
  if (DWORD e = ::FwpmSubLayerDeleteByKey0(engine, &kSublayer); e != ERROR_SUCCESS && e != kSublayerNotFound) {
    return winError("FwpmSubLayerDeleteByKey0", e);
  }
  return {};
}

// Turns one entry of the plan into an engine filter. The filter key stays zero, so the engine
// makes one up; that is why deleteOurs searches by sublayer and not by key.
common::Status addFilter(HANDLE engine, const WfpFilterSpec& f) {
  FWPM_FILTER0 filter{};
  // The filter structure holds only pointers to the name, the provider key and the conditions, so
  // these locals must live until FwpmFilterAdd0 returns.
  std::wstring name = widen(f.name);
  filter.displayData.name = name.data();
  filter.flags = kFilterPersistent;
  GUID provider = kProvider;
  filter.providerKey = &provider;
  filter.layerKey = layerKey(f.layer);
  filter.subLayerKey = kSublayer;
  // An 8-bit weight picks one of sixteen ranges, 0 to 15, so a plan's weight must not exceed 15.
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = f.weight;
  filter.action.type = f.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

  std::vector<FWPM_FILTER_CONDITION0> conds;
  // Conditions point at these values, which is why they are declared outside the switch: a local
  // of a case would be gone before the filter is added.
  UINT64 luid = f.luid;
  FWP_V4_ADDR_AND_MASK v4mask{};
  FWP_V6_ADDR_AND_MASK v6mask{};
  FWP_BYTE_ARRAY16 v6addr{};
  // Appends a condition and returns its value to fill in. The next call may move the vector's
  // storage, so a returned reference must be filled before cond is called again.
  const auto cond = [&](const GUID& field, FWP_MATCH_TYPE match) -> FWP_CONDITION_VALUE0& {
    conds.push_back(FWPM_FILTER_CONDITION0{});
    conds.back().fieldKey = field;
    conds.back().matchType = match;
    return conds.back().conditionValue;
  };
  switch (f.match) {
    // No condition at all means the filter matches everything at its layer.
    case WfpFilterSpec::Match::All:
      break;
    case WfpFilterSpec::Match::Loopback: {
      auto& v = cond(kCondFlags, FWP_MATCH_FLAGS_ALL_SET);
      v.type = FWP_UINT32;
      v.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      break;
    }
    case WfpFilterSpec::Match::Interface: {
      auto& v = cond(kCondLocalInterface, FWP_MATCH_EQUAL);
      v.type = FWP_UINT64;
      v.uint64 = &luid;
      break;
    }
    case WfpFilterSpec::Match::RemoteAddress:
    case WfpFilterSpec::Match::RemotePrefix: {
      // A single address ignores prefixLength and uses the full width, 32 or 128 bits.
      const int len = f.match == WfpFilterSpec::Match::RemoteAddress ? (isV6(f.layer) ? 128 : 32) : f.prefixLength;
      if (isV6(f.layer)) {
        std::copy(f.address.data(), f.address.data() + 16, v6mask.addr);
        v6mask.prefixLength = static_cast<UINT8>(len);
        std::copy(f.address.data(), f.address.data() + 16, v6addr.byteArray16);
        auto& v = cond(kCondRemoteAddress, FWP_MATCH_EQUAL);
        // A whole IPv6 address is compared as 16 bytes; a shorter prefix needs the
        // address-and-mask form. IPv4 uses the mask form for both.
        if (len == 128) {
          v.type = FWP_BYTE_ARRAY16_TYPE;
          v.byteArray16 = &v6addr;
        } else {
          v.type = FWP_V6_ADDR_MASK;
          v.v6AddrMask = &v6mask;
        }
      } else {
        const auto a = f.address.to4();
        // Host byte order, as the filter engine compares IPv4 values.
        v4mask.addr = (UINT32(a.data()[0]) << 24) | (UINT32(a.data()[1]) << 16) | (UINT32(a.data()[2]) << 8) | a.data()[3];
        v4mask.mask = len == 0 ? 0 : ~UINT32(0) << (32 - len);
        auto& v = cond(kCondRemoteAddress, FWP_MATCH_EQUAL);
        v.type = FWP_V4_ADDR_MASK;
        v.v4AddrMask = &v4mask;
      }
      break;
    }
    // Conditions on different fields must all hold, so only UDP traffic with that remote port
    // matches.
    case WfpFilterSpec::Match::UdpRemotePort: {
      auto& p = cond(kCondProtocol, FWP_MATCH_EQUAL);
      p.type = FWP_UINT8;
      p.uint8 = kProtocolUDP;
      auto& v = cond(kCondRemotePort, FWP_MATCH_EQUAL);
      v.type = FWP_UINT16;
      v.uint16 = f.port;
      break;
    }
    case WfpFilterSpec::Match::Icmpv6: {
      auto& p = cond(kCondProtocol, FWP_MATCH_EQUAL);
      p.type = FWP_UINT8;
      p.uint8 = kProtocolICMPv6;
      break;
    }
  }
  filter.numFilterConditions = static_cast<UINT32>(conds.size());
  filter.filterCondition = conds.empty() ? nullptr : conds.data();
  UINT64 id = 0;
  if (DWORD e = ::FwpmFilterAdd0(engine, &filter, nullptr, &id); e != ERROR_SUCCESS) {
    return winError("FwpmFilterAdd0 (" + f.name + ")", e);
  }
  return {};
}

}  // namespace

// Builds the plan without touching the system. Each layer gets one block filter at weight 0, and
// every exception is a permit with a higher weight, so traffic is blocked exactly when no
// exception matches it.
std::vector<WfpFilterSpec> wfpFilterPlan(const client::FirewallRules& rules, std::uint64_t tunnelLuid) {
  using M = WfpFilterSpec::Match;
  std::vector<WfpFilterSpec> plan;
  for (WfpLayer layer : kLayers) {
    const bool v6 = isV6(layer);
    const bool out = layer == WfpLayer::ConnectV4 || layer == WfpLayer::ConnectV6;
    plan.push_back({.layer = layer, .permit = false, .weight = 0, .match = M::All, .name = "Ostrell: block"});
    plan.push_back({.layer = layer, .permit = true, .weight = 15, .match = M::Loopback, .name = "Ostrell: loopback"});
    // A LUID of 0 means there is no tunnel interface yet, and the plan then has no tunnel
    // exception.
    if (tunnelLuid != 0) {
      plan.push_back({.layer = layer, .permit = true, .weight = 15, .match = M::Interface, .luid = tunnelLuid,
                      .name = "Ostrell: tunnel " + rules.tunnelInterface});
    }
    // Peers are let through only at the connect layers: these layers keep state per connection, so
    // replies to a permitted outgoing flow need no accept filter.
    if (out) {
      for (const auto& p : rules.peers) {
        // Skips a peer of the other address family: an IPv4 peer gives true == false at ConnectV4
        // and stays, but true == true at ConnectV6 and is left out.
        if (p.isV4() == v6) continue;
        plan.push_back({.layer = layer, .permit = true, .weight = 14, .match = M::RemoteAddress,
                        .address = p.isV4() ? p.to4() : p, .name = "Ostrell: provider " + p.toString()});
      }
    }
    // DHCP and, for IPv6, neighbour discovery and router solicitation on the physical link.
    plan.push_back({.layer = layer, .permit = true, .weight = 13, .match = M::UdpRemotePort,
                    .port = static_cast<std::uint16_t>(v6 ? (out ? 547 : 546) : (out ? 67 : 68)),
                    .name = "Ostrell: DHCP"});
    if (v6) {
      plan.push_back({.layer = layer, .permit = true, .weight = 13, .match = M::RemotePrefix,
                      .address = *wintunnel::IpAddress::parse("fe80::"), .prefixLength = 10,
                      .name = "Ostrell: IPv6 link-local"});
      plan.push_back({.layer = layer, .permit = true, .weight = 13, .match = M::RemotePrefix,
                      .address = *wintunnel::IpAddress::parse("ff02::"), .prefixLength = 16,
                      .name = "Ostrell: IPv6 link-local multicast"});
    }
    if (rules.allowLAN) {
      const std::vector<std::pair<const char*, int>> lan =
          v6 ? std::vector<std::pair<const char*, int>>{{"fc00::", 7}}
             : std::vector<std::pair<const char*, int>>{
                   {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16}, {"224.0.0.0", 4}};
      for (const auto& [addr, len] : lan) {
        plan.push_back({.layer = layer, .permit = true, .weight = 12, .match = M::RemotePrefix,
                        .address = *wintunnel::IpAddress::parse(addr), .prefixLength = len,
                        .name = "Ostrell: local network"});
      }
    }
  }
  return plan;
}

// Replaces the whole rule set in one transaction. Until the commit the previous filters stay in
// force, so there is no moment without protection, and a failure on the way leaves them as they
// were.
common::Status WfpFirewall::Block(const client::FirewallRules& rules) {
  NET_LUID luid{};
  if (!rules.tunnelInterface.empty()) {
    const std::wstring alias = widen(rules.tunnelInterface);
    // Resolved before the engine is opened: an unknown interface name fails here with nothing
    // changed. An empty name leaves the LUID at 0.
    if (DWORD e = ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid); e != NO_ERROR) {
      return winError("firewall: ConvertInterfaceAliasToLuid", e);
    }
  }
  Engine engine;
  if (auto st = engine.open(); !st) return common::Wrap(std::move(st).error(), "firewall: {}");
  if (DWORD e = ::FwpmTransactionBegin0(engine.get(), 0); e != ERROR_SUCCESS) {
    return winError("firewall: FwpmTransactionBegin0", e);
  }
  // Undoes the deletions and additions made so far in this transaction, then passes the error on
  // with its prefix.
  const auto abort = [&](common::Error err) {
    ::FwpmTransactionAbort0(engine.get());
    return common::Wrap(std::move(err), "firewall: {}");
  };
  if (auto st = deleteOurs(engine.get()); !st) return abort(std::move(st).error());
  FWPM_PROVIDER0 provider{};
  std::wstring providerName = L"Ostrell";
  provider.providerKey = kProvider;
  provider.displayData.name = providerName.data();
  provider.flags = kProviderPersistent;
  // deleteOurs leaves the provider in place, so from the second Block on it already exists, and
  // that is accepted.
  if (DWORD e = ::FwpmProviderAdd0(engine.get(), &provider, nullptr); e != ERROR_SUCCESS && e != kAlreadyExists) {
    return abort(winError("FwpmProviderAdd0", e));
  }
  FWPM_SUBLAYER0 sublayer{};
  std::wstring sublayerName = L"Ostrell kill switch";
  sublayer.subLayerKey = kSublayer;
  sublayer.displayData.name = sublayerName.data();
  sublayer.flags = kSublayerPersistent;
  GUID providerKey = kProvider;
  sublayer.providerKey = &providerKey;
  // The highest sublayer weight puts this sublayer ahead of those with lower weights.
  sublayer.weight = 0xFFFF;
  // Unlike the provider, the sublayer was just deleted in this transaction, so finding it here is
  // a real error. It must exist before the filters that name it.
  if (DWORD e = ::FwpmSubLayerAdd0(engine.get(), &sublayer, nullptr); e != ERROR_SUCCESS) {
    return abort(winError("FwpmSubLayerAdd0", e));
  }
  for (const auto& f : wfpFilterPlan(rules, luid.Value)) {
    if (auto st = addFilter(engine.get(), f); !st) return abort(std::move(st).error());
  }
  if (DWORD e = ::FwpmTransactionCommit0(engine.get()); e != ERROR_SUCCESS) {
    return winError("firewall: FwpmTransactionCommit0", e);
  }
  return {};
}

// Filters and sublayer go in one transaction, all or none. The provider stays; it filters nothing
// by itself.
common::Status WfpFirewall::Remove() {
  Engine engine;
  if (auto st = engine.open(); !st) return common::Wrap(std::move(st).error(), "firewall: {}");
  if (DWORD e = ::FwpmTransactionBegin0(engine.get(), 0); e != ERROR_SUCCESS) {
    return winError("firewall: FwpmTransactionBegin0", e);
  }
  if (auto st = deleteOurs(engine.get()); !st) {
    ::FwpmTransactionAbort0(engine.get());
    return common::Wrap(std::move(st).error(), "firewall: {}");
  }
  if (DWORD e = ::FwpmTransactionCommit0(engine.get()); e != ERROR_SUCCESS) {
    return winError("firewall: FwpmTransactionCommit0", e);
  }
  return {};
}

// The sublayer stands for the whole rule set, because Block and Remove add and delete it in the
// same transaction as the filters.
common::Result<bool> WfpFirewall::Present() {
  Engine engine;
  if (auto st = engine.open(); !st) return common::Wrap(std::move(st).error(), "firewall: {}");
  FWPM_SUBLAYER0* found = nullptr;
  const DWORD e = ::FwpmSubLayerGetByKey0(engine.get(), &kSublayer, &found);
  // Not found is an answer, not a failure; other codes are returned as errors so that a caller
  // does not take them for "absent".
  if (e == kSublayerNotFound) return false;
  if (e != ERROR_SUCCESS) return winError("firewall: FwpmSubLayerGetByKey0", e);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&found));
  return true;
}

}  // namespace platform::windows
