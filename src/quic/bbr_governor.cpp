// src/quic/bbr_governor.cpp
#include "quic/bbr_governor.h"

#include "bbr/bbr_sender.h"

namespace quic {
namespace {

// Adapts a bbr::BbrSender to the DatagramGovernor interface, mostly by passing calls through. The
// sender pulls the smallest RTT from this object through the RTTStatsProvider side, so the
// connection must store it with setMinRTT before it reports a congestion event. Acknowledged and
// lost packets are copied into the sender's own types on the way.
class BbrGovernor final : public DatagramGovernor, public bbr::RTTStatsProvider {
 public:
  explicit BbrGovernor(std::int64_t size)
      : sender_(bbr::newBbrSender(bbr::DefaultClock(), size, 32 * size, 20000 * size, "")) {
    // The sender keeps a way back to this object, so the object must stay at one address; the
    // factory makes it on the heap.
    sender_->SetRTTStatsProvider(this);
  }

  std::int64_t nowNs() const override { return bbr::DefaultClock().Now(); }
  bool canSend(std::int64_t inFlight) const override { return sender_->CanSend(inFlight); }
  std::int64_t timeUntilSend(std::int64_t inFlight) const override { return sender_->TimeUntilSend(inFlight); }

  void onPacketSent(std::int64_t now, std::int64_t inFlight, std::int64_t packetNumber,
                    std::int64_t bytes) override {
    sender_->OnPacketSent(now, inFlight, packetNumber, bytes, true);
  }

  void onCongestionEvent(std::int64_t priorInFlight, std::int64_t now, const std::vector<Acked>& acked,
                         const std::vector<Lost>& lost) override {
    // Members rather than locals, so that their capacity is reused from event to event.
    acked_.clear();
    lost_.clear();
    // The peer's receive times are not known here; the sampler then uses ack times.
    for (const auto& a : acked) acked_.push_back({a.packetNumber, a.bytes, 0});
    for (const auto& l : lost) lost_.push_back({l.packetNumber, l.bytes});
    sender_->OnCongestionEventEx(priorInFlight, now, acked_, lost_);
  }

  void setMinRTT(std::int64_t ns) override { minRTT_ = ns; }
  bbr::TimeNs MinRTT() const override { return minRTT_; }
  void setMaxDatagramSize(std::int64_t size) override { sender_->SetMaxDatagramSize(size); }
  std::int64_t congestionWindow() const override { return sender_->GetCongestionWindow(); }
  std::uint64_t pacingRate() const override { return sender_->PacingRate(); }

 private:
  std::unique_ptr<bbr::BbrSender> sender_;
  bbr::TimeNs minRTT_ = 0;
  std::vector<bbr::AckedPacket> acked_;
  std::vector<bbr::LostPacket> lost_;
};

}  // namespace

GovernorFactory bbrGovernor() {
  return [](std::int64_t size) -> std::unique_ptr<DatagramGovernor> { return std::make_unique<BbrGovernor>(size); };
}

}  // namespace quic
