// The flow table over a fake monitor, and the flow record's layout.
#include <gtest/gtest.h>

#include <stop_token>

#include "client/flow_tracker.h"
#include "fake_flow_monitor.h"

namespace {

using client::FlowTracker;
using client::kFlowDeleted;
using client::kFlowEstablished;
using testing_flow::flowRecord;
using testing_flow::MonitorState;
using Census = std::map<std::string, int>;

struct Fixture {
  std::shared_ptr<MonitorState> state = std::make_shared<MonitorState>();
  std::stop_source ctx;
  std::shared_ptr<FlowTracker> tracker;
  Fixture() {
    state->images = {{100, "c:\\apps\\browser.exe"}, {200, "c:\\apps\\game.exe"}};
    tracker = FlowTracker::start(ctx.get_token(), std::make_unique<testing_flow::FakeFlowMonitor>(state));
  }
  Census feed(std::initializer_list<client::FlowAddr> records) {
    for (const auto& r : records) state->push(r);
    EXPECT_TRUE(state->waitIdle());
    return tracker->Census();
  }
};

TEST(FlowTracker, CountsFlowsPerExecutableByLocalPort) {
  Fixture f;
  const auto a1 = flowRecord(kFlowEstablished, 100, 50000, 1);
  const auto a2 = flowRecord(kFlowEstablished, 100, 50000, 2);
  struct Step {
    std::vector<client::FlowAddr> records;
    Census want;
    const char* why;
  };
  const std::vector<Step> steps{
      {{a1, a2}, {{"c:\\apps\\browser.exe", 2}}, "two flows of one executable on one local port"},
      {{a1}, {{"c:\\apps\\browser.exe", 2}}, "an established flow seen again is not counted twice"},
      {{flowRecord(kFlowDeleted, 100, 50000, 2)}, {{"c:\\apps\\browser.exe", 1}}, "one deleted leaves one"},
      {{flowRecord(kFlowDeleted, 100, 50000, 9)}, {{"c:\\apps\\browser.exe", 1}}, "an unknown flow's end"},
      {{flowRecord(kFlowEstablished, 100, 50001, 3, 443, true)}, {{"c:\\apps\\browser.exe", 1}}, "loopback"},
      {{flowRecord(7, 100, 50002, 3)}, {{"c:\\apps\\browser.exe", 1}}, "another event"},
      {{flowRecord(kFlowEstablished, 300, 50003, 3)}, {{"c:\\apps\\browser.exe", 1}}, "no image name"},
      {{flowRecord(kFlowEstablished, 4, 50004, 3), flowRecord(kFlowEstablished, 0, 50005, 3)},
       {{"c:\\apps\\browser.exe", 1}},
       "the idle and system processes"},
      {{flowRecord(kFlowEstablished, 200, 50000, 4)}, {{"c:\\apps\\game.exe", 1}},
       "a second executable on that port replaces the entry"},
      {{flowRecord(kFlowDeleted, 100, 50000, 1)}, {{"c:\\apps\\game.exe", 1}},
       "the replaced executable's flow ending leaves the new owner's count"},
      {{flowRecord(kFlowEstablished, 200, 50010, 5)}, {{"c:\\apps\\game.exe", 2}}, "counts add over ports"},
      {{flowRecord(kFlowDeleted, 200, 50000, 4), flowRecord(kFlowDeleted, 200, 50010, 5)}, {}, "all gone"},
  };
  for (const auto& s : steps) {
    for (const auto& r : s.records) f.state->push(r);
    ASSERT_TRUE(f.state->waitIdle()) << s.why;
    EXPECT_EQ(f.tracker->Census(), s.want) << s.why;
  }
  // Short records and failures other than the three ending ones are passed over.
  f.state->pushError(31);
  f.state->push(flowRecord(kFlowEstablished, 200, 50020, 6));
  ASSERT_TRUE(f.state->waitIdle());
  EXPECT_EQ(f.tracker->Census(), (Census{{"c:\\apps\\game.exe", 1}})) << "the loop goes on after error 31";
}

// The service's census for one user: other users' processes are neither counted nor named.
TEST(FlowTracker, AProcessFilterKeepsOtherUsersProcessesOut) {
  auto state = std::make_shared<MonitorState>();
  state->images = {{100, "/usr/bin/mine"}, {200, "/usr/bin/theirs"}};
  std::stop_source ctx;
  auto tracker = FlowTracker::start(ctx.get_token(), std::make_unique<testing_flow::FakeFlowMonitor>(state),
                                    [](std::uint32_t pid) { return pid == 100; });
  state->push(flowRecord(kFlowEstablished, 100, 50000, 1));
  state->push(flowRecord(kFlowEstablished, 200, 50001, 2));
  ASSERT_TRUE(state->waitIdle());
  EXPECT_EQ(tracker->Census(), (Census{{"/usr/bin/mine", 1}}));
  EXPECT_EQ(state->queries(200), 0) << "another user's executable is not even read";
}

TEST(FlowTracker, UnreadableProcessStaysCachedAndTheCacheStartsAgainWhenFull) {
  Fixture f;
  f.feed({flowRecord(kFlowEstablished, 300, 40000, 1)});
  f.state->images[300] = "c:\\late\\named.exe";  // too late: the empty answer is kept
  const auto census = f.feed({flowRecord(kFlowEstablished, 300, 40001, 1)});
  EXPECT_TRUE(census.empty());
  EXPECT_EQ(f.state->queries(300), 1) << "the exited process was asked once";

  // 300 is cached; 511 more fill the cache to 512, the next one starts an empty cache.
  for (std::uint32_t pid = 1000; pid < 1511; ++pid) EXPECT_EQ(f.tracker->exeForPID(pid), "");
  EXPECT_EQ(f.tracker->exeForPID(300), "") << "still cached with 512 entries";
  EXPECT_EQ(f.state->queries(300), 1);
  EXPECT_EQ(f.tracker->exeForPID(2000), "") << "the 513th process";
  EXPECT_EQ(f.tracker->exeForPID(2000), "");
  EXPECT_EQ(f.state->queries(2000), 1) << "kept in the new cache";
  EXPECT_EQ(f.tracker->exeForPID(300), "c:\\late\\named.exe") << "the old entries went with the old cache";
  EXPECT_EQ(f.state->queries(300), 2);
}

TEST(FlowTracker, ClosesOnceOnStopOrContextEnd) {
  for (const bool viaContext : {false, true}) {
    Fixture f;
    ASSERT_TRUE(f.state->waitIdle());
    if (viaContext) {
      f.ctx.request_stop();  // closes synchronously through the tracker's watcher
    } else {
      f.tracker->Close();
    }
    f.tracker->Close();
    f.tracker.reset();
    EXPECT_EQ(f.state->shutdowns, 1) << viaContext;
    EXPECT_EQ(f.state->closes, 1) << viaContext;
  }
  // The receive loop also ends on an invalid handle or an aborted receive, and Close still acts.
  for (const std::uint32_t code : {client::kFlowInvalidHandle, client::kFlowAborted}) {
    Fixture f;
    f.state->pushError(code);
    f.state->push(flowRecord(kFlowEstablished, 100, 50000, 1));
    f.tracker->Close();
    EXPECT_EQ(f.state->records.size(), 1u) << code << ": nothing received after the ending error";
    EXPECT_EQ(f.state->closes, 1);
  }
}

TEST(ParseFlowAddr, ReadsTheDriversLittleEndianRecord) {
  // Laid out by hand from the driver's documentation: a deleted IPv6 UDP flow of process
  // 0x01020304 from port 0x1234 to port 0xABCD, loopback, with every unread byte set.
  std::vector<std::uint8_t> r(80, 0xEE);
  r[8] = 2;
  r[9] = 2;
  r[10] = 0x14 | 0x01;  // IPv6, loopback, and the sniffed bit which is not read
  const std::uint8_t pid[4] = {0x04, 0x03, 0x02, 0x01};
  std::copy(pid, pid + 4, r.begin() + 32);
  for (int i = 0; i < 16; ++i) r[36 + i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 16; ++i) r[52 + i] = static_cast<std::uint8_t>(0x40 + i);
  r[68] = 0x34;
  r[69] = 0x12;
  r[70] = 0xCD;
  r[71] = 0xAB;
  r[72] = 17;
  auto f = client::ParseFlowAddr(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->layer, 2);
  EXPECT_EQ(f->event, 2);
  EXPECT_EQ(f->processID, 0x01020304u);
  EXPECT_EQ(f->localPort, 0x1234);
  EXPECT_EQ(f->remotePort, 0xABCD);
  EXPECT_EQ(f->protocol, 17);
  EXPECT_TRUE(f->loopback);
  EXPECT_TRUE(f->ipv6);
  EXPECT_EQ(f->localAddr[0], 0x10);
  EXPECT_EQ(f->localAddr[15], 0x1F);
  EXPECT_EQ(f->remoteAddr[0], 0x40);
  EXPECT_EQ(f->remoteAddr[15], 0x4F);

  r[10] = 0x0B;  // sniffed, outbound, impostor: neither loopback nor IPv6
  f = client::ParseFlowAddr(r);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->loopback);
  EXPECT_FALSE(f->ipv6);
  EXPECT_EQ(client::encodeFlowAddr(*f)[72], 17) << "the encoder writes the same places";

  r.resize(79);
  EXPECT_FALSE(client::ParseFlowAddr(r)) << "a record one byte short is ignored";
}

TEST(ParseFlowAddr, AddressesInTheDriversForm) {
  // IPv4 is stored as the mapped IPv6 address, least significant byte first.
  const std::uint8_t v4[4] = {203, 0, 113, 7};
  const auto a = client::flowAddrBytes(v4);
  const std::array<std::uint8_t, 16> want{7, 113, 0, 203, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(a, want);
}

}  // namespace
