// Packets per second through the Linux TUN device: batched Read/Write of TunDevice beside
// a plain one-packet read()/write() loop on the same device, 1400-byte IPv4/UDP packets.
// Runs in a private network namespace (needs root).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/linux/netlink_ip_helper.h"
#include "platform/linux/tun_device.h"

namespace {

using platform::linuxos::TunDevice;

// Length of the whole IP packet, headers included; it fits the 1500-byte MTU that main gives the
// device.
constexpr std::size_t kPacket = 1400;
constexpr std::uint16_t kSinkPort = 9999;

// Not owned. main sets it before running the benchmarks, which use it without a null check, and
// keeps the device alive until they are done.
TunDevice* device = nullptr;

std::vector<std::uint8_t> udpPacket(const std::uint8_t src[4], const std::uint8_t dst[4]) {
  std::vector<std::uint8_t> p(kPacket, 0xab);
  p[0] = 0x45;
  // Total length in network byte order: 1400 is 0x0578, so the bytes are 0x05 and 0x78.
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0x9c; p[21] = 0x40;  // source port 40000
  p[22] = kSinkPort >> 8; p[23] = kSinkPort & 0xff;
  // The UDP length leaves out the 20-byte IP header: 1380, or 0x0564.
  p[24] = (kPacket - 20) >> 8; p[25] = (kPacket - 20) & 0xff;
  p[26] = p[27] = 0;  // no UDP checksum
  return p;
}

// Keeps the TUN's queue full: UDP datagrams towards an address routed into the tunnel.
class Producer {
 public:
  Producer() : t_([this] { loop(); }) {}
  // The flag is set before the join, since the loop leaves only when it sees it. Joining here
  // keeps one benchmark's sender from running into the next.
  ~Producer() {
    stop_ = true;
    t_.join();
  }

 private:
  void loop() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    const std::uint8_t far[4] = {10, 88, 0, 9};
    std::memcpy(&to.sin_addr, far, 4);
    // The kernel adds 20 bytes of IP header and 8 of UDP, so 1372 bytes of payload make a
    // 1400-byte packet.
    std::vector<char> payload(kPacket - 28, 'x');
    while (!stop_) {
      (void)::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    }
    ::close(s);
  }
  // Declared before t_ on purpose: members are initialised in declaration order, and the thread
  // reads this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void BM_TunReadBatched(benchmark::State& state) {
  Producer producer;
  const int batch = device->BatchSize();
  // 2048 bytes a slot leaves room for a full 1500-byte MTU packet. The spans below point into this
  // storage, so it must not be resized while they are in use.
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  std::int64_t packets = 0, calls = 0;
  for (auto _ : state) {
    // One iteration is one call that may return many packets, so time per iteration does not
    // compare with the plain loop; pkts/s does.
    auto n = device->Read(bufs, sizes, 0);
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    packets += static_cast<std::int64_t>(*n);
    ++calls;
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  // If the first Read fails, no call was counted, and the test avoids dividing by zero.
  state.counters["pkts/call"] = calls ? static_cast<double>(packets) / calls : 0;
  // Takes each packet as 1400 bytes instead of adding up sizes.
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(kPacket));
}

void BM_TunReadPlainLoop(benchmark::State& state) {
  Producer producer;
  std::vector<std::uint8_t> buf(2048);  // the vnet header and the packet
  std::int64_t packets = 0;
  const int fd = device->fd();
  // The device is non-blocking: wait in poll as a blocking read would, one packet per read.
  for (auto _ : state) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r > 0) {
      ++packets;
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(kPacket));
}

const std::uint8_t kPeer[4] = {10, 88, 0, 1};
// Must stay equal to the address main assigns to the device, so that the kernel takes written
// packets as addressed to this host.
const std::uint8_t kSelf[4] = {10, 88, 0, 2};

void BM_TunWriteBatched(benchmark::State& state) {
  const int batch = device->BatchSize();
  auto packet = udpPacket(kPeer, kSelf);
  // Each slot of the batch views the same packet, which is only read, so one buffer serves them
  // all and must outlive the loop.
  std::vector<std::span<const std::uint8_t>> bufs(batch, std::span<const std::uint8_t>(packet));
  std::int64_t packets = 0;
  for (auto _ : state) {
    auto n = device->Write(bufs, 0);
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    packets += static_cast<std::int64_t>(*n);
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(kPacket));
}

void BM_TunWritePlainLoop(benchmark::State& state) {
  // The device puts a vnet header before every packet; a plain one says "no offload".
  auto packet = udpPacket(kPeer, kSelf);
  packet.insert(packet.begin(), common::VnetHeader::kSize, 0);
  std::int64_t packets = 0;
  const int fd = device->fd();
  for (auto _ : state) {
    if (::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) ++packets;
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(packets * static_cast<std::int64_t>(kPacket));
}

// The rates are divided by wall time, because waiting in poll and the producer thread's work would
// not show in this thread's CPU time.
BENCHMARK(BM_TunReadPlainLoop)->UseRealTime();
BENCHMARK(BM_TunReadBatched)->UseRealTime();
BENCHMARK(BM_TunWritePlainLoop)->UseRealTime();
BENCHMARK(BM_TunWriteBatched)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A private namespace: the device and its address vanish with the process.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "ostrell-bench-tun: needs root for a private network namespace\n");
    return 1;
  }
  // Comes after unshare so that the device is created in the new namespace. Threads started later,
  // such as the producer's, inherit that namespace too.
  auto tun = TunDevice::Create("bench0", 1500);
  if (!tun) {
    std::fprintf(stderr, "ostrell-bench-tun: %s\n", tun.error().message().c_str());
    return 1;
  }
  auto helper = platform::linuxos::NetlinkIpHelper::Create();
  if (!helper || !(*helper)->replaceUnicastAddresses((*tun)->LUID(),
                                                     {{wintunnel::IpAddress::v4(10, 88, 0, 2), 24}})) {
    std::fprintf(stderr, "ostrell-bench-tun: cannot address the device\n");
    return 1;
  }
  // Written packets end at this socket; once its buffer is full the kernel drops them
  // silently, which is still the whole path a written packet takes.
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address is the wildcard, so the socket is bound to the port on each local address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSinkPort);
  ::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Has to precede RunSpecifiedBenchmarks, since the benchmark functions dereference this pointer.
  device = tun->get();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(sink);
  return 0;
}
