// src/platform/linux/nft_firewall.cpp
#include "platform/linux/nft_firewall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/linux/netns.h"

namespace platform::linuxos {

namespace {

// Interface names come from our own configuration, but are quoted as nft wants all the same.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string addressSet(const std::vector<wintunnel::IpAddress>& peers, bool v4) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    if (p.isV4() == v4) out.push_back(p.toString());
  }
  return common::join(out, ", ");
}

}  // namespace

std::string nftRuleset(const client::FirewallRules& r) {
  const std::string ifname = quoted(r.tunnelInterface);
  const std::string peers4 = addressSet(r.peers, true);
  const std::string peers6 = addressSet(r.peers, false);
  std::string out;
  // Made (if missing) and deleted first: the whole table is replaced in one transaction.
  out += "table inet ostrell\ndelete table inet ostrell\ntable inet ostrell {\n";
  out += "  chain output {\n    type filter hook output priority 0; policy drop;\n";
  out += "    oifname \"lo\" accept\n";
  if (!r.tunnelInterface.empty()) out += "    oifname " + ifname + " accept\n";
  if (!peers4.empty()) out += "    ip daddr { " + peers4 + " } accept\n";
  if (!peers6.empty()) out += "    ip6 daddr { " + peers6 + " } accept\n";
  out += "    udp sport 68 udp dport 67 accept\n";
  out += "    udp sport 546 udp dport 547 accept\n";
  out += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  if (r.allowLAN) {
    out += "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n";
    out += "    ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n";
  }
  out += "  }\n";
  out += "  chain input {\n    type filter hook input priority 0; policy drop;\n";
  out += "    iifname \"lo\" accept\n";
  if (!r.tunnelInterface.empty()) out += "    iifname " + ifname + " accept\n";
  out += "    ct state established,related accept\n";
  out += "    udp sport 67 udp dport 68 accept\n";
  out += "    udp sport 547 udp dport 546 accept\n";
  out += "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  if (r.allowLAN) {
    out += "    ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
    out += "    ip6 saddr { fe80::/10, fc00::/7 } accept\n";
  }
  out += "  }\n}\n";
  return out;
}

common::Status NftFirewall::Block(const client::FirewallRules& rules) {
  const std::string script = nftRuleset(rules);
  // A private file for nft to read: the ruleset never passes through a shell.
  char path[] = "/tmp/ostrell-nft-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return common::Errorf("firewall: temporary file: {}", std::strerror(errno));
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return common::Error("firewall: temporary file: short write");
  }
  auto r = runProgram({"nft", "-f", path});
  ::unlink(path);
  if (!r) return common::Wrap(std::move(r).error(), "firewall: {}");
  return {};
}

common::Status NftFirewall::Remove() {
  auto present = Present();
  if (!present) return std::move(present).error();
  if (!*present) return {};
  if (auto r = runProgram({"nft", "delete", "table", "inet", kTable}); !r) {
    return common::Wrap(std::move(r).error(), "firewall: {}");
  }
  return {};
}

common::Result<bool> NftFirewall::Present() {
  auto r = runProgram({"nft", "list", "tables", "inet"});
  if (!r) return common::Wrap(std::move(r).error(), "firewall: {}");
  return r->find(std::string("table inet ") + kTable + "\n") != std::string::npos ||
         r->ends_with(std::string("table inet ") + kTable);
}

}  // namespace platform::linuxos
