// The process-wide module: one Network over the IpHelper the platform installs.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/chrono.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "wintunnel/network.h"

namespace wintunnel {
namespace {

// Network keeps a reference to *ip, so net is declared last and destroyed first. Both sit in one
// object so that they are replaced together.
struct Installed {
  std::shared_ptr<IpHelper> ip;
  std::unique_ptr<Network> net;
};

// Guards the installed pointer only; calls into Network run outside it.
std::mutex installMu;
std::shared_ptr<Installed> installed;

// Returns a copy of the pointer. The caller's copy keeps that helper and Network alive until its
// call ends, even if InstallIpHelper swaps in new ones meanwhile.
std::shared_ptr<Installed> current() {
  std::lock_guard lock(installMu);
  return installed;
}

}  // namespace

// Blocks the calling thread until the lookup ends; the io_context is not run because the
// synchronous resolve does not need it. IPv4 results come out as 4 bytes and the others as 16.
common::Result<std::vector<IpAddress>> systemResolve(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec) return common::FromErrorCode(ec, "lookup " + host);
  std::vector<IpAddress> out;
  for (const auto& r : results) {
    const auto addr = r.endpoint().address();
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      out.push_back(IpAddress::fromBytes(b));
    } else {
      auto b = addr.to_v6().to_bytes();
      out.push_back(IpAddress::fromBytes(b));
    }
  }
  return out;
}

void stderrLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::string text = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(now), line);
  // The finished line goes out in one fwrite, so lines from different threads do not mix within
  // the stream.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The new pair is built before the lock is taken. A null ip leaves net empty, and the functions
// below then answer as if nothing were installed. A second install starts with a fresh Network
// that knows none of the routes the old one had recorded.
void InstallIpHelper(std::shared_ptr<IpHelper> ip) {
  auto inst = std::make_shared<Installed>();
  inst->ip = std::move(ip);
  if (inst->ip) inst->net = std::make_unique<Network>(*inst->ip);
  std::lock_guard lock(installMu);
  installed = std::move(inst);
}

bool IsAdministrator() {
  auto m = current();
  return m && m->net && m->net->IsAdministrator();
}

bool OnWiFi() {
  auto m = current();
  return m && m->net && m->net->OnWiFi();
}

common::Status ConfigureInterface(Luid luid, const IpAddress& tunnelIPv4, int mtu,
                                  const IpAddress& serverIPv4, const std::string& serverHost,
                                  const std::vector<std::string>& directRoutes,
                                  const std::vector<std::string>& dnsServers,
                                  const IpAddress& tunnelIPv6) {
  auto m = current();
  if (!m || !m->net) return ErrNoIpHelper;
  return m->net->ConfigureInterface(luid, tunnelIPv4, mtu, serverIPv4, serverHost, directRoutes,
                                    dnsServers, tunnelIPv6);
}

void CleanupInterface(Luid luid) {
  if (auto m = current(); m && m->net) m->net->CleanupInterface(luid);
}

std::vector<std::string> CaptureDNSServersIntoTunnel(Luid luid, const IpAddress& tunnelIPv4,
                                                     const std::vector<IpAddress>& keep) {
  auto m = current();
  // To the caller this empty list looks the same as no server captured.
  if (!m || !m->net) return {};
  return m->net->CaptureDNSServersIntoTunnel(luid, tunnelIPv4, keep);
}

common::Status AddDirectRoute(std::string_view text) {
  auto m = current();
  if (!m || !m->net) return ErrNoIpHelper;
  return m->net->AddDirectRoute(text);
}

common::Status RemoveDirectRoute(std::string_view text) {
  auto m = current();
  if (!m || !m->net) return ErrNoIpHelper;
  return m->net->RemoveDirectRoute(text);
}

common::Status AddLearnedDirectRoute(std::string_view text) {
  auto m = current();
  if (!m || !m->net) return ErrNoIpHelper;
  return m->net->AddLearnedDirectRoute(text);
}

common::Status RemoveLearnedDirectRoute(std::string_view text) {
  auto m = current();
  if (!m || !m->net) return ErrNoIpHelper;
  return m->net->RemoveLearnedDirectRoute(text);
}

DefaultRoute DefaultRoutePath() {
  auto m = current();
  // The default value has present == false, which tells the caller there is no route.
  if (!m || !m->net) return {};
  return m->net->DefaultRoutePath();
}

}  // namespace wintunnel
