// Packets per second through a UDP session to the simulator's node on loopback: a batch
// of 12 UDP packets of 1400 bytes goes up with SendUploadBatch, the echoes come back
// through ReadFrame (as IPv4 batches, split into superframes or in one datagram).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "testnode/control_server.h"
#include "zr/control_channel.h"
#include "zr/server_clock.h"
#include "zr/session_open.h"

namespace {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;

constexpr std::size_t kBatch = 12;
// Equal to the tunnel_mtu of both accounts below, so each packet is as large as the tunnel allows.
constexpr std::size_t kPacketSize = 1400;

// The two accounts differ only in their reply setting. The tokens must match the ones
// BM_UdpRoundTrip puts in its connection key.
constexpr const char* kAccounts = R"({"accounts":[
  {"token":"bench-superframes","open":{"tunnel_mtu":1400}},
  {"token":"bench-datagrams","open":{"tunnel_mtu":1400,"replies":{"superframe":"never"}}}
]})";

Packet udpPacket(std::uint16_t sport) {
  Packet p(kPacketSize, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = kPacketSize >> 8;
  p[3] = kPacketSize & 0xFF;
  // A zero identification, flags and fragment offset mark the packet as unfragmented.
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  // The checksum field must be zero while the header is summed.
  p[10] = p[11] = 0;
  const std::uint8_t addrs[8] = {10, 8, 0, 2, 198, 51, 100, 7};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  // Sums the header's ten 16-bit words, folds the carries back in and stores the complement. Here
  // the sum is 0x1BECD, which folds to 0xBECE, so the checksum is 0x4131. The source port is
  // outside the IP header and does not change it.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8);
  p[11] = std::uint8_t(~sum);
  p[20] = std::uint8_t(sport >> 8);
  p[21] = std::uint8_t(sport);
  p[22] = 0;
  p[23] = 53;
  p[24] = (kPacketSize - 20) >> 8;
  p[25] = (kPacketSize - 20) & 0xFF;
  p[26] = p[27] = 0;  // no UDP checksum (allowed over IPv4)
  return p;
}

// One batch up, every echo back; the number of packets that came back.
zr::Task<common::Result<std::size_t>> roundTrip(std::shared_ptr<zr::Session> s,
                                                const std::vector<common::ByteView>* batch) {
  // The batch is passed by pointer, so it and the packets it views must live until this coroutine
  // ends; the caller ensures that by waiting on the future.
  if (auto st = co_await s->SendUploadBatch(*batch); !st) co_return std::move(st).error();
  std::size_t got = 0;
  // One limit for all the echoes of the batch, not two seconds for each frame. The exits below
  // reset it so that it does not carry over into the next round.
  s->setDataDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Counts packets, not frames, since one batch reply can carry several. Frames of other types are
  // passed over without being counted.
  while (got < batch->size()) {
    auto f = co_await s->ReadFrame();
    if (!f) {
      s->setDataDeadline({});
      co_return std::move(f).error();
    }
    if (f->type == zr::kFrameIPv4Reply) {
      ++got;
    } else if (f->type == zr::kFrameIPv4BatchReply) {
      // Packets are counted as the walk meets them, but if the walk fails the error is returned
      // and the count is dropped.
      auto st = zr::ForEachIPv4BatchPacket(f->payload, [&got](common::ByteView) {
        ++got;
        return common::Status{};
      });
      if (!st) {
        s->setDataDeadline({});
        co_return std::move(st).error();
      }
    }
  }
  s->setDataDeadline({});
  co_return got;
}

void BM_UdpRoundTrip(benchmark::State& state) {
  zr::setClockSources({});
  auto accounts = testnode::Accounts::parse(kAccounts);
  testnode::ControlServer::Options o;
  o.accounts = *accounts;
  // Port 0 lets the system choose a free port, so the real one is known only after start.
  o.tcpListen = "127.0.0.1:0";
  o.wsListen = "";
  o.udpListen = "127.0.0.1:0";
  testnode::ControlServer server(std::move(o));
  if (auto st = server.start(); !st) {
    state.SkipWithError(st.error().message().c_str());
    // Returning here is fine without further steps, because the port override and the thread are
    // not yet in place.
    return;
  }
  zr::detail::setControlPortsForTesting(server.tcpPort(), 0);

  asio::io_context io;
  // Without this guard run() could return at once for lack of work, and the coroutines spawned
  // later would never execute.
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  const char* token = state.range(0) == 0 ? "bench-superframes" : "bench-datagrams";
  auto cfg = zr::ParseConfig(std::string("vpn://127.0.0.1:999/") + token);
  cfg->TransportPreference = "udp";
  // Blocks the benchmark thread while the io thread does the work. Waiting like this on the io
  // thread itself would deadlock.
  auto opened = asio::co_spawn(io, zr::Open(*cfg), asio::use_future).get();
  if (!opened) {
    // Does not return, so the shutdown steps at the end still run.
    state.SkipWithError(opened.error().message().c_str());
  } else {
    std::shared_ptr<zr::Session> s = *opened;
    std::vector<Packet> packets;
    // Source ports 40000 to 40011 make each packet of the batch a separate UDP flow.
    for (std::size_t i = 0; i < kBatch; ++i) packets.push_back(udpPacket(std::uint16_t(40000 + i)));
    const std::vector<common::ByteView> batch(packets.begin(), packets.end());
    std::int64_t delivered = 0;
    for (auto _ : state) {
      auto got = asio::co_spawn(s->executor(), roundTrip(s, &batch), asio::use_future).get();
      if (!got) {
        state.SkipWithError(got.error().message().c_str());
        break;
      }
      delivered += std::int64_t(*got);
    }
    state.SetItemsProcessed(delivered);
    state.counters["packets/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    // A successful iteration brings back at least 12 packets, so 1,000 round trips a second means
    // 12,000 packets a second or more.
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bad_datagrams"] = double(s->UDPBadFrames());
    (void)s->Close();
  }
  // Dropping the guard lets run() return once its remaining work is done, so this must come before
  // the join. The server is stopped only after the client thread has ended.
  work.reset();
  thread.join();
  server.stop();
  // The override outlives this function, so the normal ports are put back.
  zr::detail::setControlPortsForTesting(zr::kControlTCPPort, 443);
}
// Argument 0 picks the superframe account and 1 the datagram one. Wall time is used because the
// benchmark thread mostly waits while other threads work.
BENCHMARK(BM_UdpRoundTrip)->ArgName("datagram_replies")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
