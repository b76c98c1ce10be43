// The kill-switch hold: one adapter across attempts, the host cache, the hand-over between
// attempts' outbound pumps with wake datagrams, and the release steps.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <thread>

#include "client/killswitch.h"

namespace {

using wintunnel::IpAddress;
using namespace std::chrono_literals;

// An in-memory adapter: counts closes, hands out a LUID.
class FakeAdapter : public client::PacketDevice, public client::LuidDevice {
 public:
  // The counter belongs to the fixture, so it can still be read after the hold has let go of the
  // adapter.
  explicit FakeAdapter(std::atomic<int>& closes) : closes_(closes) {}
  common::Result<std::size_t> Read(std::span<const std::span<std::uint8_t>>, std::span<std::size_t>,
                                   std::size_t) override {
    return common::Error(common::ErrClosed);
  }
  common::Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> b, std::size_t) override {
    return b.size();
  }
  common::Result<int> MTU() override { return 1400; }
  common::Result<std::string> Name() override { return std::string("ZR"); }
  client::DeviceEvents& Events() override { return events_; }
  int BatchSize() override { return 1; }
  common::Status Close() override {
    ++closes_;
    return {};
  }
  std::uint64_t LUID() override { return 4242; }

 private:
  std::atomic<int>& closes_;
  client::DeviceEvents events_;
};

// The counters are declared before the hold and so outlive it; closing the adapter during
// destruction still finds them. The factory captures this, so a fixture has to stay where it was
// built.
struct Fixture {
  std::atomic<int> created{0}, closes{0};
  std::shared_ptr<client::AdapterHold> hold = std::make_shared<client::AdapterHold>(
      [this](const std::string&, int) -> common::Result<std::unique_ptr<client::PacketDevice>> {
        ++created;
        return std::unique_ptr<client::PacketDevice>(std::make_unique<FakeAdapter>(closes));
      },
      [](const std::string& host) -> common::Result<std::vector<IpAddress>> {
        if (host == "node.example") return std::vector<IpAddress>{*IpAddress::parse("2001:db8::1"),
                                                                   *IpAddress::parse("203.0.113.9")};
        return common::Error("no such host");
      });
};

TEST(AdapterHold, OneAdapterAcrossAttemptsUntilReleased) {
  Fixture f;
  EXPECT_EQ(f.hold->String(), "hold{ mtu=0 armed=false}");
  EXPECT_FALSE(f.hold->Armed());
  auto first = f.hold->Acquire("ZR", 1400);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  // The call succeeds without reaching the adapter: closes is still 0 below, and the next Acquire
  // creates nothing.
  EXPECT_TRUE(first->device->Close()) << "closing the held device does nothing";
  auto second = f.hold->Acquire("other", 1280);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(f.created, 1);
  EXPECT_EQ(f.closes, 0);
  // The device handed out must itself offer LuidDevice, since the pointer cast would otherwise
  // give null.
  EXPECT_EQ(dynamic_cast<client::LuidDevice*>(second->device.get())->LUID(), 4242u);
  EXPECT_EQ(f.hold->LUID(), 4242u);
  EXPECT_EQ(f.hold->String(), "hold{ZR mtu=1400 armed=true}") << "the name and MTU of the creation stay";

  std::vector<int> order;
  f.hold->OnRelease([&] { order.push_back(1); });
  f.hold->OnRelease([&] { order.push_back(2); });
  f.hold->Release();
  // The repeated release must change nothing: the functions do not run again and the adapter is
  // not closed twice.
  f.hold->Release();
  EXPECT_EQ(order, (std::vector<int>{1, 2})) << "each function once, in order";
  EXPECT_EQ(f.closes, 1) << "the release closes the adapter";
  EXPECT_FALSE(f.hold->Armed());
  f.hold->OnRelease([&] { order.push_back(3); });
  EXPECT_EQ(order.back(), 3) << "after the release a function runs at once";
  // A release is final. A later attempt gets an error, not a second adapter.
  auto late = f.hold->Acquire("ZR", 1400);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "adapter hold already released");
}

TEST(AdapterHold, HostCacheAndDialConfig) {
  Fixture f;
  auto& h = f.hold->Hosts();
  // The key is the host trimmed, lower-cased and without its port, here "node.example". The
  // address is what decides whether anything is stored.
  h.Remember(" NODE.Example:999 ", *IpAddress::parse("2001:db8::5"));
  EXPECT_EQ(h.Lookup("node.example"), "") << "IPv6 is not kept";
  h.Remember(" NODE.Example:999 ", *IpAddress::parse("::ffff:198.51.100.4"));
  EXPECT_EQ(h.Lookup("node.example"), "198.51.100.4") << "IPv4-mapped under the lower-case host, no port";
  // Brackets go together with the port. The host may be an IPv6 literal as long as the remembered
  // address is IPv4.
  h.Remember("[2001:db8::9]:443", *IpAddress::parse("198.51.100.5"));
  EXPECT_EQ(h.Lookup("2001:db8::9"), "198.51.100.5");

  std::atomic<int> resolved{0};
  client::hostCache c([&](const std::string& host) -> common::Result<std::vector<IpAddress>> {
    ++resolved;
    if (host != "node.example") return common::Error("no such host");
    return std::vector<IpAddress>{*IpAddress::parse("2001:db8::1"), *IpAddress::parse("203.0.113.9")};
  });
  // The literal needs no resolver, the third name equals the second once trimmed and lower-cased,
  // and the empty one is skipped. That leaves two names to resolve.
  c.Prefetch({"192.0.2.77", "node.example", " Node.Example ", "", "unknown.example"});
  EXPECT_EQ(c.Lookup("192.0.2.77"), "192.0.2.77") << "a literal is stored at once";
  // The resolver's answers and the final call count can be relied on only after this wait.
  c.waitPrefetch();
  EXPECT_EQ(c.Lookup("node.example"), "203.0.113.9") << "the first IPv4 answer";
  // The literal and node.example; a name that failed to resolve leaves no entry.
  EXPECT_EQ(c.Known().size(), 2u);
  EXPECT_EQ(resolved, 2) << "node.example once (the duplicate skipped), unknown.example once";

  zr::Config cfg;
  cfg.Host = "node.example";
  EXPECT_EQ(f.hold->dialConfig(cfg).DialAddr, "") << "not armed: names resolve normally";
  ASSERT_TRUE(f.hold->Acquire("ZR", 1400));
  EXPECT_EQ(f.hold->dialConfig(cfg).DialAddr, "198.51.100.4");
  cfg.Host = "elsewhere.example";
  EXPECT_EQ(f.hold->dialConfig(cfg).DialAddr, "");
}

TEST(AdapterHold, WakeAddresses) {
  // The wake address is a neighbour in the same last octet range: .1, or .2 when the tunnel's own
  // address is .1. IPv6 has none.
  EXPECT_EQ(client::wakeAddress(*IpAddress::parse("10.8.0.1")), "10.8.0.2");
  EXPECT_EQ(client::wakeAddress(*IpAddress::parse("10.8.0.7")), "10.8.0.1");
  EXPECT_EQ(client::wakeAddress(*IpAddress::parse("fd00::2")), "");
}

// The previous attempt's pump leaves when the wake datagram reaches the adapter; here a
// socket on the wake address stands for the adapter's ring.
TEST(AdapterHold, TheNextReaderWakesThePreviousOneOut) {
  Fixture f;
  ASSERT_TRUE(f.hold->Acquire("ZR", 1400));
  f.hold->SetWakeTarget(*IpAddress::parse("127.77.3.7"));  // neighbour 127.77.3.1
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket ringSocket(io);
  boost::system::error_code ec;
  ringSocket.open(asio::ip::udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The socket is bound before the second reader starts, so a wake datagram sent at once is queued
  // and not lost.
  ringSocket.bind({asio::ip::make_address_v4("127.77.3.1"), 9}, ec);
  ASSERT_FALSE(ec) << "port 9 needs root: " << ec.message();

  // This token is never stopped, so the wait can end only through the previous reader leaving or
  // the deadline.
  std::stop_source never;
  auto first = f.hold->BeginReader(never.get_token());  // no previous reader: at once
  std::string got;
  // A separate thread is needed because the second BeginReader blocks the test's thread until
  // first is closed, which happens here after the datagram. If the receive fails, got stays empty.
  std::thread ring([&] {
    char buf[64];
    boost::system::error_code rec;
    const auto n = ringSocket.receive(asio::buffer(buf), 0, rec);
    if (!rec) got.assign(buf, n);
    first->close();  // the woken pump returns
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto second = f.hold->BeginReader(never.get_token());
  ring.join();
  EXPECT_EQ(got, "zr-wake");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, client::AdapterHold::kReaderWait)
      << "the wait ended with the previous reader, not the deadline";
  EXPECT_NE(second, first);
}

}  // namespace
