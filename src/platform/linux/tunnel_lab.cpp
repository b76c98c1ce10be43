// The client / node / internet namespaces of the end-to-end tests and the tunnel benchmark.
#include "platform/linux/tunnel_lab.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::linuxos {
namespace {

std::atomic<int> serial{0};

constexpr const char* kTable = "ostrell_lab";

// Writes a sysctl of the calling thread's network namespace.
common::Status writeSysctl(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return common::Errorf("open {}: {}", path, std::strerror(errno));
  const bool ok = ::write(fd, value.data(), value.size()) == ssize_t(value.size());
  const int err = errno;
  ::close(fd);
  if (!ok) return common::Errorf("write {}: {}", path, std::strerror(err));
  return {};
}

common::Status steps(const NetNamespace& ns, const std::vector<std::vector<std::string>>& list) {
  for (const auto& s : list) {
    if (auto r = ns.ip(s); !r) return std::move(r).error();
  }
  return {};
}

}  // namespace

std::vector<std::string> TunnelLab::inNamespace(const NetNamespace& ns, std::vector<std::string> argv) {
  std::vector<std::string> out{"ip", "netns", "exec", ns.name()};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

TunnelLab::~TunnelLab() = default;

common::Result<std::unique_ptr<TunnelLab>> TunnelLab::Create(const std::string& prefix) {
  removeStaleNamespaces(prefix);
  const std::string base = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::unique_ptr<TunnelLab> lab(new TunnelLab);
  for (auto [slot, suffix] : {std::pair{&lab->node_, "-node"}, std::pair{&lab->client_, "-client"},
                              std::pair{&lab->internet_, "-internet"}}) {
    auto ns = NetNamespace::Create(base + suffix);
    if (!ns) return std::move(ns).error();
    *slot = std::move(*ns);
  }
  const std::string& node = lab->node_->name();

  // The veth pairs are made in the outer namespaces, their peers moved into the node.
  if (auto st = steps(*lab->client_,
                      {
                          {"link", "add", kClientIf, "type", "veth", "peer", "name", kNodeClientIf, "netns", node},
                          {"addr", "add", std::string(kClientAddr) + "/24", "dev", kClientIf},
                          {"link", "set", kClientIf, "up"},
                      });
      !st)
    return std::move(st).error();
  if (auto st = steps(*lab->internet_,
                      {
                          {"link", "add", kInternetIf, "type", "veth", "peer", "name", kNodeUplinkIf, "netns", node},
                          {"addr", "add", std::string(kInternetAddr) + "/24", "dev", kInternetIf},
                          {"link", "set", kInternetIf, "up"},
                      });
      !st)
    return std::move(st).error();
  if (auto st = steps(*lab->node_,
                      {
                          {"addr", "add", std::string(kGateway) + "/24", "dev", kNodeClientIf},
                          {"addr", "add", std::string(kOtherGateway) + "/24", "dev", kNodeClientIf},
                          {"link", "set", kNodeClientIf, "up"},
                          {"addr", "add", std::string(kNodeAddr) + "/32", "dev", "lo"},
                          {"addr", "add", std::string(kNodeUplinkAddr) + "/24", "dev", kNodeUplinkIf},
                          {"link", "set", kNodeUplinkIf, "up"},
                      });
      !st)
    return std::move(st).error();
  if (auto st = steps(*lab->client_, {{"route", "add", "default", "via", kGateway, "dev", kClientIf}}); !st)
    return std::move(st).error();
  if (auto st = steps(*lab->internet_, {{"route", "add", "default", "via", kNodeUplinkAddr, "dev", kInternetIf}});
      !st)
    return std::move(st).error();

  common::Status sysctl;
  if (auto st = lab->node_->run([&] { sysctl = writeSysctl("/proc/sys/net/ipv4/ip_forward", "1"); }); !st)
    return std::move(st).error();
  if (!sysctl) return std::move(sysctl).error();

  // The client's own packets are never routed on (a drop with a counter, so a test can see
  // that a probe was refused here); the tunnel's subnet leaves under the node's address.
  const std::string subnet = kTunnelSubnet;
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"add", "table", "inet", kTable},
           {"add", "chain", "inet", kTable, "forward", "{", "type", "filter", "hook", "forward", "priority", "0", ";",
            "policy", "accept", ";", "}"},
           {"add", "rule", "inet", kTable, "forward", "iifname", std::string("\"") + kNodeClientIf + "\"", "counter",
            "drop"},
           {"add", "chain", "inet", kTable, "postrouting", "{", "type", "nat", "hook", "postrouting", "priority",
            "100", ";", "}"},
           {"add", "rule", "inet", kTable, "postrouting", "ip", "saddr", subnet, "oifname",
            std::string("\"") + kNodeUplinkIf + "\"", "masquerade"},
       }) {
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    if (auto r = runProgram(inNamespace(*lab->node_, argv)); !r) return std::move(r).error();
  }
  return lab;
}

common::Result<std::uint64_t> TunnelLab::forwardDrops() const {
  auto out = runProgram(inNamespace(*node_, {"nft", "list", "chain", "inet", kTable, "forward"}));
  if (!out) return std::move(out).error();
  // "iifname "cl0" counter packets 3 bytes 252 drop"
  const auto at = out->find("counter packets ");
  if (at == std::string::npos) return common::Error("tunnel lab: the forward drop rule has no counter");
  return std::strtoull(out->c_str() + at + std::strlen("counter packets "), nullptr, 10);
}

}  // namespace platform::linuxos
