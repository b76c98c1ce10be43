// The per-app census on Linux: the socket table through sock_diag, owners through /proc.
#include "platform/linux/sock_diag_flows.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::linuxos {
namespace {

constexpr std::uint32_t bit(int state) { return 1u << state; }
// Connections with a peer, from the handshake's end until the owner lets go.
constexpr std::uint32_t kTCPStates = bit(TCP_ESTABLISHED) | bit(TCP_FIN_WAIT1) | bit(TCP_FIN_WAIT2) |
                                     bit(TCP_CLOSE_WAIT) | bit(TCP_LAST_ACK) | bit(TCP_CLOSING);
// A connected UDP socket reports TCP_ESTABLISHED; an unconnected one TCP_CLOSE.
constexpr std::uint32_t kUDPStates = bit(TCP_ESTABLISHED);

struct Dump {
  int family;
  std::uint8_t protocol;
};
constexpr std::array<Dump, 4> kDumps{{{AF_INET, IPPROTO_TCP},
                                      {AF_INET6, IPPROTO_TCP},
                                      {AF_INET, IPPROTO_UDP},
                                      {AF_INET6, IPPROTO_UDP}}};

std::array<std::uint8_t, 16> mapped(int family, const __be32* words) {
  std::array<std::uint8_t, 16> a{};
  if (family == AF_INET) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], words, 4);
  } else {
    std::memcpy(a.data(), words, 16);
  }
  return a;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

bool isLoopback(const std::array<std::uint8_t, 16>& a) {
  if (isV4Mapped(a)) return a[12] == 127;
  return std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
}

// Socket inode → owning process, for the inodes asked; one pass over /proc.
std::unordered_map<std::uint32_t, std::uint32_t> ownersOf(const std::set<std::uint32_t>& inodes) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* p = ::readdir(proc)) {
    if (out.size() == inodes.size()) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(p->d_name, &end, 10);
    if (end == p->d_name || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or a kernel thread
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fdDir + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      const auto ino = static_cast<std::uint32_t>(inode);
      if (inodes.contains(ino)) out.emplace(ino, static_cast<std::uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

}  // namespace

common::Result<std::unique_ptr<SockDiagFlowMonitor>> SockDiagFlowMonitor::Create(SockDiagOptions options) {
  const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return common::Errorf("sock_diag: socket: {}", std::strerror(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(nl);
    return common::Errorf("sock_diag: eventfd: {}", std::strerror(err));
  }
  std::unique_ptr<SockDiagFlowMonitor> m(new SockDiagFlowMonitor(nl, wake, options));
  // The first dump is the starting point: what is open now is never reported.
  if (auto first = m->dump(AF_INET, IPPROTO_TCP); !first) return std::move(first).error();
  m->refresh(false);
  return m;
}

SockDiagFlowMonitor::SockDiagFlowMonitor(int netlink, int wake, SockDiagOptions options)
    : netlink_(netlink), wake_(wake), options_(options) {}

SockDiagFlowMonitor::~SockDiagFlowMonitor() { Close(); }

void SockDiagFlowMonitor::Shutdown() {
  shutdown_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void SockDiagFlowMonitor::Close() {
  if (netlink_ >= 0) ::close(std::exchange(netlink_, -1));
  if (wake_ >= 0) ::close(std::exchange(wake_, -1));
}

client::FlowReceive SockDiagFlowMonitor::Receive(std::span<std::uint8_t, client::kFlowAddrSize> out) {
  for (;;) {
    if (shutdown_) return {client::kFlowShutDown, 0};
    if (!pending_.empty()) {
      std::copy(pending_.front().begin(), pending_.front().end(), out.begin());
      pending_.pop_front();
      return {0, client::kFlowAddrSize};
    }
    pollfd p{wake_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(options_.pollInterval.count()));
    if (r > 0) return {client::kFlowShutDown, 0};
    if (r < 0 && errno != EINTR) return {client::kFlowFailed, 0};
    refresh(true);
  }
}

common::Result<SockDiagFlowMonitor::Table> SockDiagFlowMonitor::dump(int family, std::uint8_t protocol) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = protocol == IPPROTO_TCP ? kTCPStates : kUDPStates;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return common::Errorf("sock_diag: send: {}", std::strerror(errno));
  }
  Table table;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(netlink_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Errorf("sock_diag: receive: {}", std::strerror(errno));
    }
    if (n == 0) return common::Error("sock_diag: receive: connection closed");
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return table;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return common::Errorf("sock_diag: dump: {}", std::strerror(-e->error));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Socket s;
      s.protocol = protocol;
      s.local = mapped(d->idiag_family, d->id.idiag_src);
      s.remote = mapped(d->idiag_family, d->id.idiag_dst);
      s.ipv6 = d->idiag_family == AF_INET6 && !isV4Mapped(s.remote);
      s.localPort = ntohs(d->id.idiag_sport);
      s.remotePort = ntohs(d->id.idiag_dport);
      s.inode = d->idiag_inode;
      s.cookie = std::uint64_t(d->id.idiag_cookie[0]) | std::uint64_t(d->id.idiag_cookie[1]) << 32;
      // Without an inode no process holds the socket any more (or not yet).
      if (s.inode == 0) continue;
      table.emplace(Key{s.cookie, s.protocol, s.local, s.localPort, s.remote, s.remotePort}, s);
    }
  }
}

void SockDiagFlowMonitor::refresh(bool report) {
  std::vector<Socket> gone, fresh;
  for (std::size_t i = 0; i < kDumps.size(); ++i) {
    auto now = dump(kDumps[i].family, kDumps[i].protocol);
    // A table that cannot be read keeps its last state: nothing seems to end.
    if (!now) continue;
    Table& before = tables_[i];
    for (const auto& [key, s] : before) {
      if (!now->contains(key)) gone.push_back(s);
    }
    for (auto& [key, s] : *now) {
      if (auto it = before.find(key); it != before.end()) {
        s.pid = it->second.pid;
      } else {
        fresh.push_back(s);
      }
    }
    before = std::move(*now);
  }
  if (!report) return;
  std::set<std::uint32_t> inodes;
  for (const auto& s : fresh) inodes.insert(s.inode);
  const auto owners = inodes.empty() ? decltype(ownersOf(inodes)){} : ownersOf(inodes);
  for (auto& s : fresh) {
    if (auto it = owners.find(s.inode); it != owners.end()) s.pid = it->second;
    for (auto& t : tables_) {
      if (auto it = t.find(Key{s.cookie, s.protocol, s.local, s.localPort, s.remote, s.remotePort}); it != t.end()) {
        it->second.pid = s.pid;
      }
    }
  }
  // Ends first: a key reused within one interval ends up live.
  for (const auto& s : gone) pending_.push_back(record(s, client::kFlowDeleted));
  for (const auto& s : fresh) pending_.push_back(record(s, client::kFlowEstablished));
}

client::FlowAddr SockDiagFlowMonitor::record(const Socket& s, std::uint8_t event) {
  client::Flow f;
  f.layer = client::kFlowLayer;
  f.event = event;
  f.processID = s.pid;
  f.protocol = s.protocol;
  f.localPort = s.localPort;
  f.remotePort = s.remotePort;
  f.localAddr = client::flowAddrBytes(s.local);
  f.remoteAddr = client::flowAddrBytes(s.remote);
  f.loopback = isLoopback(s.local) || isLoopback(s.remote) || s.local == s.remote;
  f.ipv6 = s.ipv6;
  return client::encodeFlowAddr(f);
}

std::string SockDiagFlowMonitor::ImageName(std::uint32_t processID) {
  const std::string link = "/proc/" + std::to_string(processID) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

void InstallSockDiagFlowMonitorFactory(SockDiagOptions options) {
  client::InstallFlowMonitorFactory([options]() -> common::Result<std::unique_ptr<client::FlowMonitor>> {
    auto m = SockDiagFlowMonitor::Create(options);
    if (!m) return std::move(m).error();
    return std::unique_ptr<client::FlowMonitor>(std::move(*m));
  });
}

}  // namespace platform::linuxos
