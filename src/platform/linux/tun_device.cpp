#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace platform::linuxos {
namespace {

// The default argument reads errno at the call, so this must run before a close or anything else
// that can change it.
common::Error sysError(std::string_view what, int err = errno) {
  return common::Errorf("{}: {}", what, std::strerror(err));
}

ifreq namedRequest(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

}  // namespace

common::Result<std::unique_ptr<TunDevice>> TunDevice::Create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return common::Errorf("tun: bad interface name {}", common::quote(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr = namedRequest(name);
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | common::tunVnetFlag());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = sysError("tun: create " + name);
    ::close(fd);
    return err;
  }
  auto offloads = common::enableTunOffloads(fd);
  if (!offloads) {
    ::close(fd);
    return std::move(offloads).error();
  }
  const std::string actual = ifr.ifr_name;
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto fail = [&](std::string_view what) {
    auto err = sysError(what);
    if (ctl >= 0) ::close(ctl);
    if (wake >= 0) ::close(wake);
    ::close(fd);
    return err;
  };
  if (ctl < 0 || wake < 0) return fail("tun: control socket");
  ifreq req = namedRequest(actual);
  req.ifr_mtu = mtu;
  if (::ioctl(ctl, SIOCSIFMTU, &req) < 0) return fail("tun: set MTU");
  req = namedRequest(actual);
  if (::ioctl(ctl, SIOCGIFFLAGS, &req) < 0) return fail("tun: read flags");
  req.ifr_flags |= IFF_UP;
  if (::ioctl(ctl, SIOCSIFFLAGS, &req) < 0) return fail("tun: bring up");
  req = namedRequest(actual);
  if (::ioctl(ctl, SIOCGIFINDEX, &req) < 0) return fail("tun: ifindex");
  std::unique_ptr<TunDevice> dev(new TunDevice(fd, ctl, wake, actual, req.ifr_ifindex, mtu, *offloads));
  dev->events_.post(client::DeviceEvent::Up);
  return dev;
}

TunDevice::~TunDevice() { (void)Close(); }

// Each true result needs exactly one leave, or Close waits forever. Because closed_ is tested and
// active_ raised under one lock, a call either sees the close or is waited for.
bool TunDevice::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void TunDevice::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

common::Result<std::size_t> TunDevice::Read(std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<std::size_t> sizes, std::size_t offset) {
  if (bufs.empty()) return std::size_t{0};
  if (!enter()) return common::ErrClosed;
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};

  for (;;) {
    auto n = reader_.read(bufs, sizes, offset, static_cast<std::size_t>(mtu_.load(std::memory_order_relaxed)));
    if (!n || *n > 0) return n;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysError("tun: poll");
    if (fds[1].revents & POLLIN) return common::ErrClosed;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return common::Error("tun: device gone");
  }
}

common::Result<std::size_t> TunDevice::Write(std::span<const std::span<const std::uint8_t>> bufs,
                                             std::size_t offset) {
  if (!enter()) return common::ErrClosed;
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  // Runs of at most one super-packet's worth, without an allocation per call.
  std::array<common::ByteView, common::kMaxCoalesced> chunk;
  std::size_t n = 0;
  while (n < bufs.size()) {
    std::size_t k = 0;
    for (; k < chunk.size() && n + k < bufs.size(); ++k) {
      const auto& buf = bufs[n + k];
      chunk[k] = buf.size() <= offset ? common::ByteView{} : common::ByteView(buf).subspan(offset);
    }
    common::TunWriteStats stats;
    auto st = common::writeTunPackets(fd_, std::span(chunk).first(k), stats, offloads_.tso);
    if (stats.refused) refused_.fetch_add(stats.refused);
    if (stats.superPackets) {
      superPackets_.fetch_add(stats.superPackets, std::memory_order_relaxed);
      coalesced_.fetch_add(stats.coalesced, std::memory_order_relaxed);
    }
    if (!st) return std::move(st).error();
    n += k;
  }
  return n;
}

common::Result<int> TunDevice::MTU() {
  if (!enter()) return common::ErrClosed;
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  ifreq req = namedRequest(name_);
  if (::ioctl(ctl_, SIOCGIFMTU, &req) < 0) return sysError("tun: read MTU");
  return req.ifr_mtu;
}

common::Result<std::string> TunDevice::Name() { return name_; }

std::uint64_t TunDevice::MalformedReads() { return reader_.malformed(); }

void TunDevice::ForceMTU(int mtu) {
  if (!enter()) return;
  ifreq req = namedRequest(name_);
  req.ifr_mtu = mtu;
  const bool ok = ::ioctl(ctl_, SIOCSIFMTU, &req) == 0;
  if (ok) mtu_.store(mtu);
  leave();
  if (ok) events_.post(client::DeviceEvent::MTUUpdate);
}

common::Status TunDevice::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    // Set before the wait, so no new call can enter and the count can only fall.
    closed_ = true;
    const std::uint64_t one = 1;
    // Wakes every reader blocked in poll; they see closed_ on the way out.
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    // Waiting releases mu_, which leave needs to lower the count.
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  events_.post(client::DeviceEvent::Down);
  events_.close();
  ::close(ctl_);
  ::close(wake_);
  // The interface was not made persistent, so it disappears with this descriptor.
  if (::close(fd_) < 0) return sysError("tun: close");
  return {};
}

}  // namespace platform::linuxos
