// tests/bbr/link_sim.h
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "bbr/bbr_sender.h"

namespace bbrtest {

using bbr::TimeNs;

class FakeClock final : public bbr::Clock {
 public:
  TimeNs Now() const override { return now; }
  TimeNs now = bbr::kSecond;
};

struct LinkConfig {
  std::uint64_t rateBps = 10'000'000;
  TimeNs baseRtt = 50 * bbr::kMillisecond;
  // Drop-tail buffer in front of the bottleneck, the packet in service included.
  std::int64_t bufferBytes = 1 << 30;
  double lossRate = 0;
  std::uint64_t lossSeed = 1;
  std::int64_t packetSize = 1280;
  // The application's own rate; 0: it always has data.
  std::uint64_t appRateBps = 0;
};

// A discrete-event path: sender, one bottleneck of fixed rate with a drop-tail buffer,
// fixed propagation delay, a receiver acknowledging every packet. The sender sends
// whenever its window and pacer allow; all acks and losses learned at one moment reach it
// as one congestion event. A dropped packet counts as lost once a later packet is acked,
// or two base RTTs after it was sent when nothing is left to ack.
class LinkSim final : public bbr::RTTStatsProvider {
 public:
  struct Event {
    TimeNs time;
    std::int64_t priorInFlight;
    std::vector<bbr::AckedPacket> acked;
    std::vector<bbr::LostPacket> lost;
  };

  LinkSim(LinkConfig config, FakeClock& clock, bbr::BbrSender& sender);

  TimeNs MinRTT() const override { return minRtt_; }

  // Runs until the clock reaches `until` or `stop` says so after an event.
  void runUntil(TimeNs until, const std::function<bool()>& stop = {});

  // Called after the sender has seen each congestion event (before it is called, `before`).
  std::function<void(const Event&)> onEvent;
  std::function<void(const Event&)> beforeEvent;
  // Scripted drops, decided when packet pn is sent.
  std::function<bool(std::int64_t pn)> drop;
  // Changes the application rate from now on (0: unlimited).
  void setAppRate(std::uint64_t bps);
  // Changes the bottleneck's rate for packets sent from now on.
  void setLinkRate(std::uint64_t bps) { config_.rateBps = bps; }

  std::int64_t bytesInFlight() const { return inFlight_; }
  std::int64_t deliveredBytes() const { return delivered_; }
  std::int64_t droppedPackets() const { return dropped_; }
  std::int64_t sentPackets() const { return nextPn_; }
  // Bytes waiting at or in service on the bottleneck now.
  std::int64_t backlogBytes() const;
  const LinkConfig& config() const { return config_; }
  // Bandwidth-delay product of the path, in bytes.
  std::int64_t bdpBytes() const;

 private:
  struct Ack {
    TimeNs time;
    std::int64_t pn;
    TimeNs receivedAt;
    bool operator>(const Ack& o) const { return time != o.time ? time > o.time : pn > o.pn; }
  };
  struct Packet {
    TimeNs sentAt = 0;
    std::int64_t size = 0;
  };

  void trySend(TimeNs& wake);
  void sendOne();
  void deliver(std::vector<bbr::AckedPacket> acked, std::vector<bbr::LostPacket> lost);
  bool appHasData(TimeNs& wake) const;

  LinkConfig config_;
  FakeClock& clock_;
  bbr::BbrSender& sender_;
  std::mt19937_64 rng_;
  std::priority_queue<Ack, std::vector<Ack>, std::greater<>> acks_;
  std::vector<Packet> packets_;
  std::set<std::int64_t> undetectedDrops_;
  std::int64_t nextPn_ = 0;
  std::int64_t inFlight_ = 0;
  std::int64_t delivered_ = 0;
  std::int64_t dropped_ = 0;
  TimeNs bottleneckFreeAt_ = 0;
  TimeNs minRtt_ = 0;
  std::uint64_t appRate_ = 0;
  TimeNs appSince_ = 0;
  std::int64_t appSentSince_ = 0;
};

}  // namespace bbrtest
