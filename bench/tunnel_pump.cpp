// ostrell-tunnel-pump <connection key> <route>: a bare tunnel end for loading the
// simulator's forwarding node in the tunnel benchmark (`./x bench tunnel --client pump`):
// one UDP session, a TUN with the session's address and MTU, a route to <route> through
// it, and packets pumped both ways until SIGTERM or SIGINT. It is not the product's
// client (no kill switch, DNS, watchdog or reconnection), only a load for the node.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "platform/linux/netns.h"
#include "platform/linux/tun_device.h"
#include "zr/ipv6_tunnel.h"
#include "zr/records.h"
#include "zr/server_clock.h"
#include "zr/session.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
constexpr const char* kTunName = "opump0";
constexpr std::size_t kUploadBatch = 12;  // packets per upload frame, as the client sends them

int fail(const std::string& what) {
  std::fprintf(stderr, "ostrell-tunnel-pump: %s\n", what.c_str());
  return 1;
}

// Node → TUN, on the session's strand.
zr::Task<void> download(std::shared_ptr<zr::Session> s, platform::linuxos::TunDevice* tun) {
  std::vector<std::span<const std::uint8_t>> packets;
  for (;;) {
    auto f = co_await s->ReadFrame();
    if (!f) break;
    packets.clear();
    if (f->type == zr::kFrameIPv4Reply) {
      packets.push_back(f->payload);
    } else if (f->type == zr::kFrameIPv4BatchReply) {
      (void)zr::ForEachIPv4BatchPacket(f->payload, [&](common::ByteView p) {
        packets.push_back(p);
        return common::Status{};
      });
    }
    if (!packets.empty()) (void)tun->Write(packets, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ostrell-tunnel-pump <connection key> <route, e.g. 198.51.100.2/32>\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zr::setClockSources({});
  auto cfg = zr::ParseConfig(argv[1]);
  if (!cfg) return fail(cfg.error().message());
  cfg->DeviceID = "linux-bench";
  cfg->ClientVersion = "0.9.19 (919)";
  cfg->TransportPreference = "udp";

  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&io] { io.run(); });
  auto finish = [&](int code) {
    work.reset();
    io.stop();
    ioThread.join();
    return code;
  };
  auto opened = asio::co_spawn(io, zr::Open(*cfg), asio::use_future).get();
  if (!opened) return finish(fail(opened.error().message()));
  std::shared_ptr<zr::Session> s = *opened;
  const int mtu = s->EffectiveTunnelMTU();
  auto tun = platform::linuxos::TunDevice::Create(kTunName, mtu);
  if (!tun) return finish(fail(tun.error().message()));
  const std::string addr = fmt::format("{}.{}.{}.{}", s->TunnelIP[0], s->TunnelIP[1], s->TunnelIP[2], s->TunnelIP[3]);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", addr + "/32", "dev", kTunName}, {"ip", "route", "add", argv[2], "dev", kTunName}}) {
    if (auto r = platform::linuxos::runProgram(step); !r) return finish(fail(r.error().message()));
  }
  std::printf("Connected: %s via %s, MTU %d\n", addr.c_str(), cfg->DialHost().c_str(), mtu);
  std::fflush(stdout);

  asio::co_spawn(s->executor(), download(s, tun->get()), asio::detached);
  // TUN → node: one wait, then everything the kernel queued, in frames of kUploadBatch.
  std::thread upload([&] {
    constexpr std::size_t kSlots = 64;
    std::vector<std::vector<std::uint8_t>> storage(kSlots, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(kSlots);
    std::vector<common::ByteView> views;
    for (;;) {
      auto n = (*tun)->Read(bufs, sizes, 0);
      if (!n) break;
      for (std::size_t i = 0; i < *n; i += kUploadBatch) {
        views.clear();
        for (std::size_t k = i; k < std::min(*n, i + kUploadBatch); ++k) views.emplace_back(storage[k].data(), sizes[k]);
        auto st = asio::co_spawn(s->executor(), s->SendUploadBatch(views), asio::use_future).get();
        if (!st && s->closed()) return;
      }
    }
  });

  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*tun)->Close();
  upload.join();
  (void)s->Close();
  return finish(0);
}
