// The IpHelper port on rtnetlink.
#include "platform/linux/netlink_ip_helper.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/resolved_dns.h"

namespace platform::linuxos {
namespace {

using wintunnel::Family;
using wintunnel::ForwardRow;
using wintunnel::IpAddress;
using wintunnel::IpPrefix;

// Types GetIfEntry2 reports for kinds that have a Linux counterpart.
constexpr std::uint32_t kIfTypeOther = 1;
constexpr std::uint32_t kIfTypeLoopback = 24;
constexpr std::uint32_t kIfTypePropVirtual = 53;

// Sole owner of one libnl object, released through the function given as template argument. It may
// hold null, which callers test through get() after an allocation.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* x) : p(x) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // The source is emptied so that only one of the two releases the object; routeFor relies on this
  // to hand its route to the caller.
  Owned(Owned&& o) noexcept : p(o.p) { o.p = nullptr; }
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
};

void putAddr(nl_addr* a) { nl_addr_put(a); }
void putRoute(rtnl_route* r) { rtnl_route_put(r); }
void putAddrObj(rtnl_addr* a) { rtnl_addr_put(a); }
void putLink(rtnl_link* l) { rtnl_link_put(l); }
void freeCache(nl_cache* c) { nl_cache_free(c); }

using Addr = Owned<nl_addr, putAddr>;
using Route = Owned<rtnl_route, putRoute>;
using AddrObj = Owned<rtnl_addr, putAddrObj>;
using Link = Owned<rtnl_link, putLink>;
using Cache = Owned<nl_cache, freeCache>;

common::Error nlError(int err, std::string_view what) {
  return common::Errorf("rtnetlink {}: {}", what, nl_geterror(err));
}

int afOf(Family f) { return f == Family::IPv4 ? AF_INET : AF_INET6; }

// An nl_addr of the address's own family (IPv4-mapped forms become IPv4).
nl_addr* toNl(const IpAddress& a, int prefixLength) {
  const IpAddress x = a.to4();
  nl_addr* n = nl_addr_build(x.isV4() ? AF_INET : AF_INET6, x.data(), x.size());
  // A failed allocation is passed on as null. Otherwise the caller owns the reference and wraps it
  // in Addr.
  if (n) nl_addr_set_prefixlen(n, prefixLength);
  return n;
}

IpAddress fromNl(nl_addr* a, int family) {
  if (!a || nl_addr_get_len(a) == 0) {
    // The kernel leaves the destination of a default route out.
    static const std::uint8_t zeros[16] = {};
    return IpAddress::fromBytes(std::span(zeros, family == AF_INET ? 4 : 16));
  }
  return IpAddress::fromBytes(
      std::span(static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(a)), nl_addr_get_len(a)));
}

bool hasGateway(const IpAddress& a) { return !a.empty() && !a.isUnspecified(); }

// A route object naming interface, destination and next hop in the main table.
common::Result<std::pair<Route, int>> routeFor(const ForwardRow& row) {
  const int family = row.destination.addr.isV4() ? AF_INET : AF_INET6;
  Route r(rtnl_route_alloc());
  Addr dst(toNl(row.destination.addr, row.destination.length));
  if (!r.get() || !dst.get()) return common::Error("rtnetlink: out of memory");
  // Set ahead of the destination, since libnl checks the destination's family against the one the
  // route already has.
  rtnl_route_set_family(r.get(), family);
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  if (rtnl_route_set_dst(r.get(), dst.get()) < 0) return common::Error("rtnetlink: bad destination");
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return common::Error("rtnetlink: out of memory");
  // On Linux the luid is simply the kernel's interface index.
  rtnl_route_nh_set_ifindex(nh, static_cast<int>(row.luid));
  if (hasGateway(row.nextHop)) {
    // A gateway is a single host, hence the full prefix length of 32 or 128. When the row has no
    // gateway the attribute is left out, which makes the route on-link.
    Addr gw(toNl(row.nextHop, row.nextHop.to4().isV4() ? 32 : 128));
    rtnl_route_nh_set_gateway(nh, gw.get());
  }
  // The route owns the next hop from here on and frees it with itself, so it must not be released
  // separately.
  rtnl_route_add_nexthop(r.get(), nh);
  return std::pair<Route, int>(std::move(r), family);
}

bool fileExists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::string ipv6MtuPath(const std::string& ifname) {
  return "/proc/sys/net/ipv6/conf/" + ifname + "/mtu";
}

}  // namespace

common::Result<std::unique_ptr<NetlinkIpHelper>> NetlinkIpHelper::Create(NetlinkOptions opts) {
  nl_sock* s = nl_socket_alloc();
  if (!s) return common::Error("rtnetlink: out of memory");
  if (int err = nl_connect(s, NETLINK_ROUTE); err < 0) {
    // No object owns the socket yet, so this path frees it by hand; after the constructor has
    // taken it, the destructor does so.
    nl_socket_free(s);
    return nlError(err, "connect");
  }
  return std::unique_ptr<NetlinkIpHelper>(new NetlinkIpHelper(s, std::move(opts)));
}

NetlinkIpHelper::~NetlinkIpHelper() { nl_socket_free(sock_); }

common::Result<std::vector<ForwardRow>> NetlinkIpHelper::forwardTable(Family f) {
  // One socket serves every netlink call of this object, so the lock is held until the reply has
  // been read; otherwise two threads could receive each other's answers.
  std::lock_guard lock(mu_);
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_, afOf(f), 0, &raw); err < 0)
    return nlError(err, "dump routes");
  Cache cache(raw);
  std::vector<ForwardRow> rows;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // Other tables and types are left out, among them the local and broadcast entries the kernel
    // keeps for its own addresses, so the rows match what routeFor can create.
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    const IpPrefix prefix =
        IpPrefix::masked(fromNl(dst, afOf(f)), dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0);
    // A multipath route yields one row per next hop, each with the same destination and metric:
    // two hops give two rows.
    const int n = rtnl_route_get_nnexthops(r);
    for (int i = 0; i < n; ++i) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
      ForwardRow row;
      row.luid = static_cast<wintunnel::Luid>(rtnl_route_nh_get_ifindex(nh));
      row.destination = prefix;
      // Without a gateway nextHop stays empty, which hasGateway reads as on-link.
      if (nl_addr* gw = rtnl_route_nh_get_gateway(nh)) row.nextHop = fromNl(gw, afOf(f));
      row.metric = rtnl_route_get_priority(r);
      rows.push_back(row);
    }
  }
  return rows;
}

common::Status NetlinkIpHelper::createForwardEntry(const ForwardRow& row) {
  auto r = routeFor(row);
  if (!r) return std::move(r).error();
  auto& [route, family] = *r;
  // Link scope says the destination is reached directly on the interface; a route through a
  // gateway needs the wider scope, because the kernel wants the gateway itself to be reachable at
  // a narrower one.
  rtnl_route_set_scope(route.get(), hasGateway(row.nextHop) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_priority(route.get(), row.metric);
  std::lock_guard lock(mu_);
  // Without NLM_F_EXCL the kernel, like the IP Helper, refuses only an identical route.
  if (int err = rtnl_route_add(sock_, route.get(), 0); err < 0) return nlError(err, "add route");
  return {};
}

common::Status NetlinkIpHelper::deleteForwardEntry(const ForwardRow& row) {
  auto r = routeFor(row);
  if (!r) return std::move(r).error();
  // Unlike in createForwardEntry, the row's metric is not copied into the request, so destination,
  // interface and next hop are what identify the route.
  auto& route = r->first;
  std::lock_guard lock(mu_);
  if (int err = rtnl_route_delete(sock_, route.get(), 0); err < 0)
    return nlError(err, "delete route");
  return {};
}

common::Status NetlinkIpHelper::replaceUnicastAddresses(wintunnel::Luid luid,
                                                        const std::vector<IpPrefix>& addrs) {
  std::lock_guard lock(mu_);
  nl_cache* raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(sock_, &raw); err < 0) return nlError(err, "dump addresses");
  Cache cache(raw);
  // New addresses go in before old ones go out: when the last IPv4 address leaves an
  // interface the kernel flushes every route through it, capture routes included.
  std::vector<IpPrefix> present;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    // The dump covers the addresses of all interfaces, so both passes filter by index.
    if (static_cast<wintunnel::Luid>(rtnl_addr_get_ifindex(a)) != luid) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    present.push_back(IpPrefix{fromNl(local, rtnl_addr_get_family(a)),
                               static_cast<int>(nl_addr_get_prefixlen(local))});
  }
  for (const auto& p : addrs) {
    // The kernel rejects an address that is already there, so those are skipped. The to4() form is
    // compared because toNl sends IPv4-mapped addresses as plain IPv4, and that is how the dump
    // reports them.
    if (std::find(present.begin(), present.end(), IpPrefix{p.addr.to4(), p.length}) !=
        present.end())
      continue;
    AddrObj a(rtnl_addr_alloc());
    Addr local(toNl(p.addr, p.length));
    if (!a.get() || !local.get()) return common::Error("rtnetlink: out of memory");
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(luid));
    rtnl_addr_set_family(a.get(), nl_addr_get_family(local.get()));
    if (int err = rtnl_addr_set_local(a.get(), local.get()); err < 0)
      return nlError(err, "address");
    // No duplicate address detection on a point-to-point tunnel: the address is usable at once.
    if (nl_addr_get_family(local.get()) == AF_INET6) rtnl_addr_set_flags(a.get(), IFA_F_NODAD);
    // A failure ends the call before anything is deleted: the old addresses remain, along with the
    // new ones added so far.
    if (int err = rtnl_addr_add(sock_, a.get(), 0); err < 0) return nlError(err, "add address");
  }
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    if (static_cast<wintunnel::Luid>(rtnl_addr_get_ifindex(a)) != luid) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    const IpPrefix have{fromNl(local, rtnl_addr_get_family(a)),
                        static_cast<int>(nl_addr_get_prefixlen(local))};
    // The kernel's own IPv6 link-local address stays: it is not configuration of ours.
    if (rtnl_addr_get_family(a) == AF_INET6 && have.addr.isLinkLocalUnicast()) continue;
    const bool wanted = std::any_of(addrs.begin(), addrs.end(), [&](const IpPrefix& p) {
      return IpPrefix{p.addr.to4(), p.length} == have;
    });
    if (wanted) continue;
    if (int err = rtnl_addr_delete(sock_, a, 0); err < 0) return nlError(err, "delete address");
  }
  return {};
}

// Takes mu_ itself, so callers must not hold the lock when they call it.
common::Result<std::string> NetlinkIpHelper::linkName(wintunnel::Luid luid) {
  std::lock_guard lock(mu_);
  rtnl_link* raw = nullptr;
  if (int err = rtnl_link_get_kernel(sock_, static_cast<int>(luid), nullptr, &raw); err < 0)
    return nlError(err, "get link");
  Link link(raw);
  return std::string(rtnl_link_get_name(link.get()));
}

common::Result<wintunnel::IpInterfaceEntry> NetlinkIpHelper::getIpInterfaceEntry(
    wintunnel::Luid luid, Family f) {
  if (f == Family::IPv4) {
    std::lock_guard lock(mu_);
    rtnl_link* raw = nullptr;
    if (int err = rtnl_link_get_kernel(sock_, static_cast<int>(luid), nullptr, &raw); err < 0)
      return nlError(err, "get link");
    Link link(raw);
    return wintunnel::IpInterfaceEntry{rtnl_link_get_mtu(link.get())};
  }
  // IPv6 keeps its own MTU per interface, below the link MTU.
  auto name = linkName(luid);
  if (!name) return std::move(name).error();
  std::ifstream in(ipv6MtuPath(*name));
  std::uint32_t mtu = 0;
  // A missing file and content that is not a number both end here, so an interface with IPv6
  // turned off gives an error rather than an MTU of 0.
  if (!(in >> mtu)) return common::Errorf("no IPv6 on interface {}", *name);
  return wintunnel::IpInterfaceEntry{mtu};
}

common::Status NetlinkIpHelper::setIpInterfaceEntry(wintunnel::Luid luid, Family f,
                                                    const wintunnel::IpInterfaceEntry& entry) {
  if (f == Family::IPv4) {
    std::lock_guard lock(mu_);
    rtnl_link* raw = nullptr;
    if (int err = rtnl_link_get_kernel(sock_, static_cast<int>(luid), nullptr, &raw); err < 0)
      return nlError(err, "get link");
    Link orig(raw);
    // The change object carries nothing but the MTU, so the link's other attributes stay as they
    // are. This is the MTU of the whole link, and IPv6 on the interface is bound by it too.
    Link change(rtnl_link_alloc());
    rtnl_link_set_mtu(change.get(), entry.mtu);
    if (int err = rtnl_link_change(sock_, orig.get(), change.get(), 0); err < 0)
      return nlError(err, "set link MTU");
    return {};
  }
  auto name = linkName(luid);
  if (!name) return std::move(name).error();
  std::ofstream out(ipv6MtuPath(*name));
  out << entry.mtu << '\n';
  // The text is buffered, so the kernel sees the number, and can refuse it, only when it is
  // flushed. The stream is therefore tested after close; a value below IPv6's minimum of 1280
  // fails there.
  out.close();
  if (!out) return common::Errorf("write {}: refused", ipv6MtuPath(*name));
  return {};
}

common::Result<std::uint32_t> NetlinkIpHelper::interfaceType(wintunnel::Luid luid) {
  unsigned arptype = 0;
  std::string name;
  {
    // The lock is needed only for the netlink query. Type and name are copied out because the link
    // is released at the end of this block, before the sysfs checks.
    std::lock_guard lock(mu_);
    rtnl_link* raw = nullptr;
    if (int err = rtnl_link_get_kernel(sock_, static_cast<int>(luid), nullptr, &raw); err < 0)
      return nlError(err, "get link");
    Link link(raw);
    arptype = rtnl_link_get_arptype(link.get());
    name = rtnl_link_get_name(link.get());
  }
  // Wireless interfaces show themselves in sysfs (of the namespace sysfs was mounted in).
  const std::string sys = "/sys/class/net/" + name;
  // Tested ahead of the ARP type, since Wi-Fi interfaces normally report ARPHRD_ETHER and would
  // pass for wired ones.
  if (fileExists(sys + "/wireless") || fileExists(sys + "/phy80211"))
    return wintunnel::kIfTypeIeee80211;
  switch (arptype) {
    case ARPHRD_ETHER: return wintunnel::kIfTypeEthernet;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    // TUN devices have no link-layer header and report this type.
    case ARPHRD_NONE: return kIfTypePropVirtual;
    default: return kIfTypeOther;
  }
}

common::Result<std::vector<IpAddress>> NetlinkIpHelper::dnsServers(wintunnel::Luid luid) {
  auto servers = resolvedLinkDNS(static_cast<int>(luid));
  // Only the error for resolved not running leads on to the file; success and any other failure
  // are returned as they are.
  if (servers || !common::Is(servers.error(), ErrResolvedNotRunning)) return servers;
  // Without resolved every interface uses the system-wide servers.
  return readResolvConf(opts_.resolvConf);
}

common::Status NetlinkIpHelper::setDnsServers(wintunnel::Luid luid,
                                              const std::vector<IpAddress>& servers) {
  auto st = resolvedSetLinkDNS(static_cast<int>(luid), servers);
  // The file is written only if resolved is not running and the options allow managing it. In
  // every other case the result from resolved stands, error or not.
  if (st || !opts_.manageResolvConf || !common::Is(st.error(), ErrResolvedNotRunning)) return st;
  auto name = linkName(luid);
  // If the name lookup fails, the index stands in for it, so interface 7 is passed as "7" and the
  // servers are still handed over.
  return setResolvConfDNS(opts_.resolvConf, name ? *name : std::to_string(luid), servers);
}

bool NetlinkIpHelper::processElevated() {
  if (::geteuid() == 0) return true;
  // CAP_NET_ADMIN (bit 12) in the effective set is what configuring the network needs.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    std::uint64_t caps = 0;
    // The label "CapEff:" is seven characters long, and the extraction skips the tab after it. A
    // mask of 0000000000001000 has bit 12 set, so the shift leaves 1 and the result is true.
    std::istringstream(line.substr(7)) >> std::hex >> caps;
    return (caps >> 12) & 1;
  }
  // Reached when the status file can't be read or has no such line; the process then counts as not
  // elevated.
  return false;
}

common::Result<std::vector<IpAddress>> readResolvConf(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::Errorf("open {}: not readable", path);
  std::vector<IpAddress> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Blank lines, comments and other keywords are passed over, and words after the first value
    // are ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A zone suffix is cut off before parsing, so "fe80::1%eth0" is read as fe80::1.
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    // A value that does not parse is dropped without an error, so a readable file with no usable
    // server gives an empty list, not a failure.
    if (auto a = IpAddress::parse(value)) out.push_back(*a);
  }
  return out;
}

}  // namespace platform::linuxos
