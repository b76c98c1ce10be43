// testnode/forward_tun.cpp
#include "testnode/forward_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace testnode {
namespace {

// The kernel's in6_ifreq (linux/ipv6.h clashes with the C library's netinet/in.h).
struct In6Ifreq {
  in6_addr addr;
  std::uint32_t prefixlen;
  int ifindex;
};

constexpr int kTxQueue = 4096;

ifreq named(const std::string& name) {
  ifreq r{};
  // The zeroed struct and the one byte held back keep the name terminated.
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return r;
}

common::Error sysError(std::string_view what) {
  // The text is built before the caller's Fd destructors run, so their close cannot change the
  // errno reported.
  return common::Errorf("forward tun: {}: {}", what, std::strerror(errno));
}

// A descriptor closed when the scope ends unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor does not close the descriptor handed out.
  int release() { return std::exchange(fd, -1); }
};

// Splits off the prefix, then lets inet_pton decide the family: IPv4 is tried first, then IPv6,
// and text that neither accepts is an error.
common::Status addAddress(const std::string& ifname, int ifindex, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const std::string host = cidr.substr(0, slash);
  int prefix = -1;
  if (slash != std::string::npos) {
    const std::string p = cidr.substr(slash + 1);
    // At most three digits reach stoi, so it can neither throw nor overflow; the range is checked
    // once the family is known.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
      return common::Errorf("forward tun: bad address {}", common::quote(cidr));
    prefix = std::stoi(p);
  }
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // An address without a slash gets a full-length prefix, a single host.
    if (prefix < 0) prefix = 32;
    if (prefix > 32) return common::Errorf("forward tun: bad address {}", common::quote(cidr));
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return sysError("socket");
    ifreq r = named(ifname);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = v4;
    std::memcpy(&r.ifr_addr, &a, sizeof a);
    if (::ioctl(s.fd, SIOCSIFADDR, &r) < 0) return sysError("set address " + cidr);
    // Prefix 24 shifts by 8 and gives 255.255.255.0. Prefix 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    a.sin_addr.s_addr = prefix == 0 ? 0 : htonl(~std::uint32_t(0) << (32 - prefix));
    // Address and netmask share a union in ifreq, so the request is built afresh. The mask goes
    // second because the kernel picks one of its own when the address is set.
    r = named(ifname);
    std::memcpy(&r.ifr_netmask, &a, sizeof a);
    if (::ioctl(s.fd, SIOCSIFNETMASK, &r) < 0) return sysError("set netmask " + cidr);
    return {};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return common::Errorf("forward tun: bad address {}", common::quote(cidr));
    Fd s{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return sysError("socket");
    // IPv6 takes address and prefix in one request, which names the interface by index.
    In6Ifreq r{v6, std::uint32_t(prefix), ifindex};
    if (::ioctl(s.fd, SIOCSIFADDR, &r) < 0) return sysError("set address " + cidr);
    return {};
  }
  return common::Errorf("forward tun: bad address {}", common::quote(cidr));
}

}  // namespace

common::Result<ForwardTun> openForwardTun(const Forwarding& f) {
  // IFNAMSIZ counts the terminating null, so a name that filled it would be cut short by named().
  if (f.tun.empty() || f.tun.size() >= IFNAMSIZ)
    return common::Errorf("forward tun: bad interface name {}", common::quote(f.tun));
  Fd tun{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (tun.fd < 0) return sysError("open /dev/net/tun");
  ifreq r = named(f.tun);
  r.ifr_flags = short(IFF_TUN | IFF_NO_PI | common::tunVnetFlag());
  if (::ioctl(tun.fd, TUNSETIFF, &r) < 0) return sysError("create " + f.tun);
  // The kernel writes back the name it really gave, which differs when the request holds a pattern
  // such as "tun%d"; later steps use this one.
  const std::string name = r.ifr_name;
  auto offloads = common::enableTunOffloads(tun.fd);
  if (!offloads) return std::move(offloads).error();

  // Interface settings are made through an ordinary socket, which is needed only until this
  // function returns.
  Fd ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.fd < 0) return sysError("socket");
  r = named(name);
  r.ifr_mtu = f.mtu;
  if (::ioctl(ctl.fd, SIOCSIFMTU, &r) < 0) return sysError("set MTU");
  // Bursts from the kernel towards the node wait in this queue rather than being dropped.
  r = named(name);
  r.ifr_qlen = kTxQueue;
  if (::ioctl(ctl.fd, SIOCSIFTXQLEN, &r) < 0) return sysError("set transmit queue");
  r = named(name);
  if (::ioctl(ctl.fd, SIOCGIFINDEX, &r) < 0) return sysError("ifindex");
  const int ifindex = r.ifr_ifindex;
  // IPv6 addresses can only be added once the link is up (the kernel sets IPv6 up then).
  r = named(name);
  if (::ioctl(ctl.fd, SIOCGIFFLAGS, &r) < 0) return sysError("read flags");
  // Adds the up flag to those just read, since the call sets the flags as a whole.
  r.ifr_flags = short(r.ifr_flags | IFF_UP);
  if (::ioctl(ctl.fd, SIOCSIFFLAGS, &r) < 0) return sysError("bring up");
  for (const auto& a : f.addresses) {
    if (auto st = addAddress(name, ifindex, a); !st) return std::move(st).error();
  }
  // Ownership passes to the caller only here; an earlier return closes the descriptor, and the
  // interface goes with it.
  return ForwardTun{tun.release(), *offloads};
}

}  // namespace testnode
