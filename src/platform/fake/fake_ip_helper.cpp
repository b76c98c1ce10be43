#include "platform/fake/fake_ip_helper.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::fake {
namespace {

using wintunnel::ForwardRow;
using wintunnel::IpAddress;

int familyIndex(wintunnel::Family f) { return f == wintunnel::Family::IPv4 ? 0 : 1; }

bool isV4Route(const ForwardRow& r) { return r.destination.addr.isV4(); }

// An unset next hop and 0.0.0.0 / :: both mean on-link.
std::string hopText(const IpAddress& a) {
  return a.empty() || a.isUnspecified() ? "on-link" : a.toString();
}

bool sameRoute(const ForwardRow& a, const ForwardRow& b) {
  return a.luid == b.luid && a.destination == b.destination &&
         hopText(a.nextHop) == hopText(b.nextHop);
}

std::string describe(const ForwardRow& r) {
  return fmt::format("{} if={} via {}", r.destination.toString(), r.luid, hopText(r.nextHop));
}

}  // namespace

void FakeIpHelper::setInterface(wintunnel::Luid luid, Interface iface) {
  std::lock_guard lock(mu_);
  ifaces_[luid] = std::move(iface);
}

// Throws std::out_of_range for an unknown luid. The lock covers the lookup alone, so the caller
// must not use the reference while another thread calls in.
FakeIpHelper::Interface& FakeIpHelper::interface(wintunnel::Luid luid) {
  std::lock_guard lock(mu_);
  return ifaces_.at(luid);
}

// Skips the checks of createForwardEntry: the interface need not exist, duplicates are accepted
// and the journal stays unchanged.
void FakeIpHelper::addSystemRoute(ForwardRow row) {
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(row));
}

void FakeIpHelper::failCreate(const wintunnel::IpPrefix& prefix) {
  std::lock_guard lock(mu_);
  failCreate_.insert(prefix);
}

void FakeIpHelper::setElevated(bool on) {
  std::lock_guard lock(mu_);
  elevated_ = on;
}

std::vector<ForwardRow> FakeIpHelper::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<std::string> FakeIpHelper::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

common::Result<std::vector<ForwardRow>> FakeIpHelper::forwardTable(wintunnel::Family f) {
  std::lock_guard lock(mu_);
  std::vector<ForwardRow> out;
  for (const auto& r : routes_) {
    if (isV4Route(r) == (f == wintunnel::Family::IPv4)) out.push_back(r);
  }
  return out;
}

// The first check that fails decides the error text; the table and the journal change only after
// all of them pass.
common::Status FakeIpHelper::createForwardEntry(const ForwardRow& row) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(row.luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  if (!isV4Route(row) && it->second.refuseIPv6Routes)
    return common::Error("The request is not supported.");
  if (failCreate_.count(row.destination)) return common::Error("The parameter is incorrect.");
  for (const auto& r : routes_) {
    if (sameRoute(r, row)) return common::Error("The object already exists.");
  }
  routes_.push_back(row);
  // For a row on luid 7 with no next hop the entry ends in "if=7 via on-link".
  journal_.push_back("add " + describe(row));
  return {};
}

common::Status FakeIpHelper::deleteForwardEntry(const ForwardRow& row) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const ForwardRow& r) { return sameRoute(r, row); });
  if (it == routes_.end()) return common::Error("Element not found.");
  // Logged before the erase, which invalidates the iterator.
  journal_.push_back("delete " + describe(*it));
  routes_.erase(it);
  return {};
}

common::Status FakeIpHelper::replaceUnicastAddresses(wintunnel::Luid luid,
                                                     const std::vector<wintunnel::IpPrefix>& a) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  // The whole list is replaced, so an empty one clears the addresses.
  it->second.addresses = a;
  return {};
}

common::Result<wintunnel::IpInterfaceEntry> FakeIpHelper::getIpInterfaceEntry(
    wintunnel::Luid luid, wintunnel::Family f) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  const int i = familyIndex(f);
  if (it->second.failRead[i]) return common::Error("Element not found.");
  return wintunnel::IpInterfaceEntry{it->second.mtu[i], f == wintunnel::Family::IPv4 ? it->second.metric : 0};
}

common::Status FakeIpHelper::setIpInterfaceEntry(wintunnel::Luid luid, wintunnel::Family f,
                                                 const wintunnel::IpInterfaceEntry& entry) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  const int i = familyIndex(f);
  const auto limit = it->second.mtuLimit[i];
  // With a limit of 1400 a request for 1500 stores 1400 and still succeeds, so a caller notices
  // the clamp only by reading the entry back; with limit 0 it stores 1500.
  it->second.mtu[i] = limit != 0 ? std::min(entry.mtu, limit) : entry.mtu;
  return {};
}

common::Result<std::uint32_t> FakeIpHelper::interfaceType(wintunnel::Luid luid) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  return it->second.type;
}

common::Result<std::vector<IpAddress>> FakeIpHelper::dnsServers(wintunnel::Luid luid) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end() || it->second.dnsUnreadable) return common::Error("Element not found.");
  return it->second.dns;
}

common::Status FakeIpHelper::setDnsServers(wintunnel::Luid luid,
                                           const std::vector<IpAddress>& servers) {
  std::lock_guard lock(mu_);
  auto it = ifaces_.find(luid);
  if (it == ifaces_.end()) return common::Error("Element not found.");
  // A refused change leaves the earlier server list in place.
  if (it->second.dnsUnsupported) return common::Error("The request is not supported.");
  it->second.dns = servers;
  return {};
}

bool FakeIpHelper::processElevated() {
  std::lock_guard lock(mu_);
  return elevated_;
}

}  // namespace platform::fake
