// The rules of the pumps and the statistics that do not need a session: batch limits, the
// send-failure tolerance over a clock the test moves, byte counts, elapsed times and rates.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "client/pumps.h"
#include "client/session_start.h"
#include "client/stats.h"
#include "zr/session_cipher.h"

namespace {

using namespace std::chrono_literals;

TEST(BatchLimits, PerTransport) {
  struct Case {
    bool quic;
    int mtu;
    std::size_t packets, bytes;
  };
  // Without QUIC the byte limit is nine times the MTU, held between 9000 and 24000: 576 gives 5184
  // and is raised, 9000 gives 81000 and is cut. With QUIC a batch is a single packet.
  for (const auto& c : std::vector<Case>{
           {false, 1400, 12, 12600},
           {false, 0, 12, 12240},      // 9 x 1360
           {false, 576, 12, 9000},     // raised to the floor
           {false, 9000, 12, 24000},   // capped
           {true, 1400, 1, 1464},
       }) {
    const auto l = client::batchLimits(c.quic, c.mtu);
    EXPECT_EQ(l.packets, c.packets) << c.quic << " " << c.mtu;
    EXPECT_EQ(l.bytes, c.bytes) << c.quic << " " << c.mtu;
  }
}

TEST(SendFailures, OneLineWhenFailingOneOnRecoveryAndAReportAfterThreeOverFiveSeconds) {
  using C = client::SendFailures::Clock;
  // The times are passed in, so the test spans many seconds without sleeping.
  const C::time_point t0{};
  const common::Error err("write udp: network is unreachable");

  client::SendFailures f;
  auto v = f.onFailure(err, t0 + 1s);
  ASSERT_TRUE(v.log);
  EXPECT_EQ(*v.log, "Отправка в канал данных не удалась: write udp: network is unreachable — терпим до 5s");
  EXPECT_FALSE(v.report);
  v = f.onFailure(err, t0 + 2s);
  EXPECT_FALSE(v.log) << "one line per run of failures";
  EXPECT_FALSE(v.report);
  // A success ends the run: it returns one line with the number of failures and resets the count,
  // so the next success has nothing to say.
  auto rec = f.onSuccess();
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, "Отправка в канал данных восстановилась после 2 неудач");
  EXPECT_FALSE(f.onSuccess()) << "nothing to recover from any more";

  // A new run: three failures within 4 s are tolerated, a fourth 5.1 s after the first is not.
  EXPECT_TRUE(f.onFailure(err, t0 + 10s).log);
  EXPECT_FALSE(f.onFailure(err, t0 + 12s).report);
  EXPECT_FALSE(f.onFailure(err, t0 + 14s).report) << "three failures but only 4 s";
  v = f.onFailure(err, t0 + 15100ms);
  ASSERT_TRUE(v.report);
  // The count is 4, not 6, because the success in between started a new run. The 5.1 seconds
  // appear as whole seconds.
  EXPECT_EQ(v.report->message(), "data path send failing for 5s (4 in a row): write udp: network is unreachable");

  // Five seconds with only two failures is not enough either.
  client::SendFailures g;
  (void)g.onFailure(err, t0);
  // Nine seconds are long enough, but this is only the second failure. The third, half a second
  // later, meets both conditions.
  EXPECT_FALSE(g.onFailure(err, t0 + 9s).report);
  EXPECT_TRUE(g.onFailure(err, t0 + 9500ms).report);
}

// Packets the device refused: a line at the first, then at most one a second with the count
// since the last line and the total; none while the total stands still.
TEST(RefusedPacketsLog, AtMostOneLineASecond) {
  using C = client::RefusedPacketsLog::Clock;
  const C::time_point t0{};
  client::RefusedPacketsLog log;
  struct Step {
    std::uint64_t total;
    std::chrono::milliseconds at;
    const char* want;  // nullptr: no line
  };
  for (const auto& s : std::vector<Step>{
           {0, 0ms, nullptr},
           {1, 0ms, "adapter refused 1 malformed packet(s) from the node (1 in all); dropped"},
           {5, 999ms, nullptr},
           {5, 1000ms, "adapter refused 4 malformed packet(s) from the node (5 in all); dropped"},
           {5, 5000ms, nullptr},
           {6, 5001ms, "adapter refused 1 malformed packet(s) from the node (6 in all); dropped"},
       }) {
    SCOPED_TRACE(s.at.count());
    const auto line = log.onTotal(s.total, t0 + s.at);
    if (s.want) {
      EXPECT_EQ(line.value_or("none"), s.want);
    } else {
      EXPECT_FALSE(line) << *line;
    }
  }
}

TEST(FormatBytes, UnitsOf1024) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  // Below 1024 the count is whole bytes; above it there is one decimal. TB is the largest unit, so
  // 2048 of them are not turned into a bigger one.
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048576, "1.0 MB"},
                                         {5ull << 30, "5.0 GB"},
                                         {2048ull << 40, "2048.0 TB"}}) {
    EXPECT_EQ(client::formatBytes(c.n), c.want) << c.n;
  }
}

TEST(ElapsedText, RoundedToTheMillisecondInTheCompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Rounding is to the nearest millisecond, so 1234.6 ms becomes 1.235s and 0.4 ms vanishes.
  // Trailing zeros of the fraction are dropped, but once hours appear, zero minutes and seconds
  // are kept.
  for (const auto& c : std::vector<Case>{{0ns, "0s"},
                                         {400us, "0s"},
                                         {850ms, "850ms"},
                                         {850400us, "850ms"},
                                         {1234ms, "1.234s"},
                                         {1234600us, "1.235s"},
                                         {123500ms, "2m3.5s"},
                                         {3600s, "1h0m0s"}}) {
    EXPECT_EQ(client::elapsedText(std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.d)), c.want);
  }
}

TEST(EffectiveMTU, DefaultAndQUICCap) {
  // 0 selects the default of 1360. The QUIC cap of 1350 only lowers: 1300 passes unchanged.
  EXPECT_EQ(client::effectiveMTU(0, false), 1360);
  EXPECT_EQ(client::effectiveMTU(1400, true), 1350);
  EXPECT_EQ(client::effectiveMTU(1400, false), 1400);
  EXPECT_EQ(client::effectiveMTU(1300, true), 1300);
}

// A tracker over a clock the test moves; the period is long so that only the test emits.
TEST(StatsTracker, FirstReportAtOnceThenRatesOverTheElapsedTime) {
  auto now = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<client::Stats> got;
  {
    client::StatsTracker t(
        [&](const client::Stats& s) {
          // The callback takes this lock during emit() and stop(), so the test must not hold mu
          // while calling them; that is why the first checks have a block of their own.
          std::lock_guard lock(mu);
          got.push_back(s);
        },
        std::chrono::hours(1), [&] { return now; });
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(got.size(), 1u) << "the first report comes from the constructor";
      EXPECT_EQ(got[0].UploadedBytes, 0u);
      EXPECT_EQ(got[0].DownloadedBytes, 0u);
      EXPECT_EQ(got[0].TunnelIPv4, "");
    }
    t.setAddresses("10.8.0.2", "fd00:8::2", "203.0.113.1");
    t.addUpload(3000);
    t.addDownload(10000);
    // Two seconds after the first report, 3000 and 10000 bytes give rates of 1500 and 5000 per
    // second.
    now += 2s;
    t.emit();
    t.addDownload(500);
    // Taken as it is, the elapsed time would be -1 s and the rate negative. Counted as one second,
    // the 500 new bytes give 500.
    now -= 1s;  // a clock that went back counts as one second
    t.emit();
    t.stop();
    // A second stop must not send another report, which the count of four below confirms.
    t.stop();  // once only
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 4u) << "construction, two emits, one on stop";
  EXPECT_EQ(got[1].UploadBps, 1500.0);
  EXPECT_EQ(got[1].DownloadBps, 5000.0);
  EXPECT_EQ(got[1].TunnelIPv4, "10.8.0.2");
  EXPECT_EQ(got[1].TunnelIPv6, "fd00:8::2");
  EXPECT_EQ(got[1].ServerIPv4, "203.0.113.1");
  EXPECT_EQ(got[2].DownloadBps, 500.0);
  EXPECT_EQ(got[2].UploadBps, 0.0);
  // Rates cover only the time since the previous report, while the byte counts keep adding up:
  // 10000 + 500.
  EXPECT_EQ(got[3].DownloadedBytes, 10500u);
  EXPECT_EQ(got[0].StartedAt, got[3].StartedAt);
}

TEST(ReportQueue, OffersGiveUpWhenTwoWaitPutsNeverBlock) {
  client::ReportQueue q;
  EXPECT_TRUE(q.offer(common::Error("a")));
  EXPECT_TRUE(q.offer(common::Error("b")));
  // With two reports waiting, an offer is refused and "c" is lost, while put still adds "d" and
  // "e" behind them. The takes below then see a, b, d, e in that order.
  EXPECT_FALSE(q.offer(common::Error("c")));
  q.put(common::Error("d"));
  q.put(common::Error("e"));
  std::stop_source never;
  EXPECT_EQ(q.wait(never.get_token())->message(), "a");
  EXPECT_EQ(q.tryTake()->message(), "b");
  EXPECT_EQ(q.tryTake()->message(), "d");
  EXPECT_EQ(q.tryTake()->message(), "e");
  EXPECT_FALSE(q.tryTake());
  std::stop_source stopped;
  stopped.request_stop();
  // The queue is empty by now, so only the stopped token can end this wait.
  EXPECT_FALSE(q.wait(stopped.get_token())) << "a stopped wait returns without a report";
}

}  // namespace
