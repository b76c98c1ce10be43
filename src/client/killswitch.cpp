// src/client/killswitch.cpp
#include "client/killswitch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "client/tunnel.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "wintunnel/network.h"

namespace client {

namespace asio = boost::asio;

// Holds one tunnel adapter across connection attempts, along with the firewall rules and host
// addresses that go with it. Acquire creates the adapter once and then hands out further handles
// to it, BeginReader lets the previous pump leave before a new one reads, and Guard widens the
// firewall's allowed set. Release ends the hold for good. AdapterHold's state is under its mu_,
// while hostCache has a lock of its own because background lookups write to it.
void ReaderSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Returns the predicate's value: true once closed, even if that was before the call, and false on
// timeout or stop.
bool ReaderSignal::waitFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, d, [&] { return closed_; });
}

// Remember and Lookup both use this key, so "Node.Example:443" and "node.example" meet in one
// entry. Brackets are trimmed separately, which covers an IPv6 literal without a port.
std::string normalizeHostKey(std::string_view host) {
  std::string h = common::toLower(common::trimSpace(host));
  if (auto hp = common::splitHostPort(h)) h = std::string(hp->host);
  std::size_t a = 0, b = h.size();
  while (a < b && (h[a] == '[' || h[a] == ']')) ++a;
  while (b > a && (h[b - 1] == '[' || h[b - 1] == ']')) --b;
  return h.substr(a, b - a);
}

std::string wakeAddress(const wintunnel::IpAddress& tunnelIPv4) {
  if (!tunnelIPv4.isV4()) return "";
  const auto a = tunnelIPv4.to4();
  const std::uint8_t* b = a.data();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3] == 1 ? 2 : 1);
}

void sendWakeDatagram(const std::string& address) {
  if (address.empty()) return;
  const auto parsed = common::parseIP(address);
  if (!parsed) return;
  const auto& ip = *parsed;
  boost::system::error_code ec;
  // A UDP send neither connects nor waits, so the 200 ms limit cannot be reached.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return;
  static constexpr char kWake[] = {'z', 'r', '-', 'w', 'a', 'k', 'e'};
  // The error goes into ec and is dropped: BeginReader sends again while it waits.
  s.send_to(asio::buffer(kWake, sizeof kWake), asio::ip::udp::endpoint(ip, 9), 0, ec);
}

hostCache::hostCache(Resolver resolve) : resolve_(resolve ? std::move(resolve) : Resolver(wintunnel::systemResolve)) {}

void hostCache::Remember(std::string_view host, const wintunnel::IpAddress& address) {
  const std::string key = normalizeHostKey(host);
  // Other address families are ignored, leaving any earlier IPv4 entry in place.
  if (key.empty() || !address.isV4()) return;
  std::lock_guard lock(mu_);
  ips_[key] = address.to4().toString();
}

std::string hostCache::Lookup(std::string_view host) const {
  const std::string key = normalizeHostKey(host);
  std::lock_guard lock(mu_);
  auto it = ips_.find(key);
  return it == ips_.end() ? std::string() : it->second;
}

std::vector<wintunnel::IpAddress> hostCache::Known() const {
  std::lock_guard lock(mu_);
  std::vector<wintunnel::IpAddress> out;
  for (const auto& [k, v] : ips_) {
    if (auto a = wintunnel::IpAddress::parse(v)) out.push_back(*a);
  }
  return out;
}

void hostCache::Prefetch(const std::vector<std::string>& hosts) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    const std::string key = normalizeHostKey(h);
    if (key.empty()) continue;
    if (auto literal = wintunnel::IpAddress::parse(key)) {
      // A literal needs no resolving and is usable as soon as Prefetch returns.
      Remember(key, *literal);
      continue;
    }
    if (seen.insert(key).second) names.push_back(key);
  }
  if (names.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so a waitPrefetch right after this call cannot miss it.
    ++running_;
  }
  // The thread is detached but uses this, so the cache must not go before waitPrefetch has
  // returned.
  std::thread([this, names = std::move(names)] {
    for (const auto& n : names) {
      auto addrs = resolve_(n);
      // A name that fails to resolve is skipped and keeps whatever address was remembered before.
      if (!addrs) continue;
      for (const auto& a : *addrs) {
        if (a.isV4()) {
          Remember(n, a);
          break;
        }
      }
    }
    std::lock_guard lock(mu_);
    --running_;
    // Notified with mu_ held, so a waiter cannot return and destroy the cache while this call is
    // still running.
    idle_.notify_all();
  }).detach();
}

void hostCache::waitPrefetch() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

AdapterHold::AdapterHold(Factory factory, hostCache::Resolver resolve, std::shared_ptr<Firewall> firewall)
    : factory_(std::move(factory)),
      hosts_(std::make_shared<hostCache>(std::move(resolve))),
      firewall_(firewall ? std::move(firewall) : installedFirewall()) {}

// Background resolutions refer to the cache: they must end before it goes.
AdapterHold::~AdapterHold() { hosts_->waitPrefetch(); }

common::Result<AdapterHold::Acquired> AdapterHold::Acquire(const std::string& name, int mtu) {
  // Held during creation as well, so two callers cannot each make an adapter.
  std::lock_guard lock(mu_);
  if (released_) return common::Error(ErrHoldReleased);
  // The held adapter is reused as it is: this call's name and mtu are not applied. The flag is
  // false here and true for a new adapter.
  if (dev_) return Acquired{std::make_unique<heldDevice>(dev_), false};
  auto made = factory_ ? factory_(name, mtu) : createTunnelAdapter(name, mtu);
  if (!made) return std::move(made).error();
  dev_ = std::shared_ptr<PacketDevice>(std::move(*made));
  name_ = name;
  mtu_ = mtu;
  armed_ = true;
  if (auto* l = dynamic_cast<LuidDevice*>(dev_.get())) luid_ = l->LUID();
  return Acquired{std::make_unique<heldDevice>(dev_), true};
}

bool AdapterHold::Armed() const {
  std::lock_guard lock(mu_);
  return armed_ && !released_;
}

std::uint64_t AdapterHold::LUID() const {
  std::lock_guard lock(mu_);
  return luid_;
}

common::Status AdapterHold::Guard(const std::string& tunnelInterface, const std::vector<wintunnel::IpAddress>& peers) {
  std::lock_guard lock(mu_);
  // With no firewall there is nothing to do, and after Release a late call must not put the block
  // back.
  if (!firewall_ || released_) return {};
  // Starts from the rules in force, so peers are only ever added: with A allowed, a call with B
  // gives A and B, and a later call with A alone changes nothing.
  FirewallRules next = rules_;
  next.tunnelInterface = tunnelInterface;
  for (const auto& p : peers) {
    if (p.empty() || p.isUnspecified()) continue;
    // IPv4 is brought to one form so that the duplicate check compares like with like.
    const auto a = p.isV4() ? p.to4() : p;
    if (std::find(next.peers.begin(), next.peers.end(), a) == next.peers.end()) next.peers.push_back(a);
  }
  if (guarded_ && next.tunnelInterface == rules_.tunnelInterface && next.peers == rules_.peers) return {};
  auto st = guarded_ ? firewall_->Update(next) : firewall_->Block(next);
  if (!st) return st;
  // Stored only after the firewall accepted them, so after a failure the next call compares with
  // the old rules and tries again.
  rules_ = std::move(next);
  guarded_ = true;
  return {};
}

bool AdapterHold::Guarded() const {
  std::lock_guard lock(mu_);
  return guarded_;
}

bool AdapterHold::AllowLAN() const {
  std::lock_guard lock(mu_);
  return rules_.allowLAN;
}

void AdapterHold::SetAllowLAN(bool allow) {
  std::lock_guard lock(mu_);
  // Only stored here; Guard copies it into the next rules it hands to the firewall.
  rules_.allowLAN = allow;
}

void AdapterHold::Release() {
  std::shared_ptr<PacketDevice> dev;
  std::uint64_t luid = 0;
  std::vector<std::function<void()>> fns;
  bool guarded = false;
  {
    std::lock_guard lock(mu_);
    // Everything is taken out under the lock and acted on after it, so callbacks may call back
    // into the hold. A second Release finds nothing left to do.
    guarded = std::exchange(guarded_, false);
    dev = std::move(dev_);
    dev_.reset();
    // Copied for the interface cleanup below, which runs before the device is closed.
    luid = luid_;
    armed_ = false;
    released_ = true;
    fns.swap(onRelease_);
  }
  for (auto& f : fns) f();
  if (dev) {
    wintunnel::CleanupInterface(luid);
    (void)dev->Close();
  }
  // Last: until the capture routes are gone nothing may leave beside the tunnel.
  if (guarded) {
    if (auto st = firewall_->Remove(); !st) common::Logf("kill switch: firewall rules not removed: {}", st.error().message());
  }
}

void AdapterHold::OnRelease(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      // released_ is set in the same locked step that takes the list, so a function is either run
      // by Release or run below, not both and not neither.
      onRelease_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::shared_ptr<ReaderSignal> AdapterHold::BeginReader(std::stop_token ctx) {
  std::shared_ptr<ReaderSignal> previous;
  std::string wake;
  {
    std::lock_guard lock(mu_);
    previous = reader_;
    // Copied so that mu_ is not held during the wait, which can last up to kReaderWait.
    wake = wakeTo_;
  }
  if (previous) {
    // The previous pump is blocked in the device's Read: a datagram into the adapter wakes
    // it, and it then sees that its attempt has ended.
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    bool left = false;
    // A datagram can be lost, so one is sent about every 250 ms until the reader leaves, ctx ends
    // or the deadline passes. With no wake target set, nothing is sent and only the wait remains.
    while (!left && !ctx.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      sendWakeDatagram(wake);
      left = previous->waitFor(std::chrono::milliseconds(250), ctx);
    }
    if (!left && !ctx.stop_requested()) {
      common::logLine(fmt::format("kill switch: previous ring reader did not exit in {}, proceeding",
                                  common::formatDuration(kReaderWait)));
    }
  }
  auto next = std::make_shared<ReaderSignal>();
  std::lock_guard lock(mu_);
  // The new signal becomes the one the next BeginReader waits on.
  reader_ = next;
  return next;
}

void AdapterHold::SetWakeTarget(const wintunnel::IpAddress& tunnelIPv4) {
  std::lock_guard lock(mu_);
  wakeTo_ = wakeAddress(tunnelIPv4);
}

zr::Config AdapterHold::dialConfig(zr::Config cfg) const {
  // Armed takes and releases mu_ itself, so it must not be called with mu_ held.
  if (!Armed()) return cfg;
  // Host stays unchanged and only DialAddr is filled in; an unknown host leaves cfg as it came.
  if (auto addr = hosts_->Lookup(cfg.Host); !addr.empty()) cfg.DialAddr = addr;
  return cfg;
}

std::string AdapterHold::String() const {
  std::lock_guard lock(mu_);
  // Doubled braces print as single ones, as in hold{tun mtu=1400 armed=true}.
  return fmt::format("hold{{{} mtu={} armed={}}}", name_, mtu_, armed_ ? "true" : "false");
}

}  // namespace client
