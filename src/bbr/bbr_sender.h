// src/bbr/bbr_sender.h
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "bbr/bandwidth.h"
#include "bbr/bandwidth_sampler.h"
#include "bbr/clock.h"
#include "bbr/packet_events.h"
#include "bbr/pacer.h"
#include "bbr/windowed_filter.h"

namespace bbr {

// The QUIC stack's RTT statistics, as far as the sender reads them.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  // The smallest RTT seen; 0 while none is known.
  virtual TimeNs MinRTT() const = 0;
};

enum class BbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class BbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

struct SenderOptions {
  // Unset: the HYSTERIA_BBR_DEBUG environment variable decides.
  std::optional<bool> debug;
  // Where the debug trace goes; null means standard output.
  std::FILE* traceOutput = nullptr;
  // Seeds the choice of the first PROBE_BW phase; unset: the system's random source.
  std::optional<std::uint64_t> cycleSeed;
};

// BBR version 1 congestion control with its pacer, driven by the QUIC connection's task
// (nothing here locks). Byte counts are signed 64-bit, times monotonic nanoseconds.
class BbrSender {
 public:
  BbrSender(const Clock& clock, std::int64_t maxDatagramSize,
            std::int64_t initialCongestionWindow, std::int64_t maxCongestionWindow,
            std::string profile, const SenderOptions& options = {});
  BbrSender(const BbrSender&) = delete;
  BbrSender& operator=(const BbrSender&) = delete;

  void SetRTTStatsProvider(const RTTStatsProvider* provider) { rttStats_ = provider; }
  // Absolute time the next datagram may leave; 0 = now. The argument is not used.
  TimeNs TimeUntilSend(std::int64_t bytesInFlight) const;
  bool HasPacingBudget(TimeNs now) const;
  // bytesInFlight: before this packet.
  void OnPacketSent(TimeNs sentTime, std::int64_t bytesInFlight, std::int64_t packetNumber,
                    std::int64_t bytes, bool isRetransmittable);
  bool CanSend(std::int64_t bytesInFlight) const;
  std::int64_t GetCongestionWindow() const;
  bool InSlowStart() const { return mode_ == BbrMode::STARTUP; }
  bool InRecovery() const { return recoveryState_ != BbrRecoveryState::NOT_IN_RECOVERY; }
  // Rescales the windows counted in datagrams; the size only grows.
  void SetMaxDatagramSize(std::int64_t size);
  // One ack frame's worth: the packets newly acked and newly lost, each list in the order
  // the stack gives them, its last entry the largest. priorInFlight: before the event.
  void OnCongestionEventEx(std::int64_t priorInFlight, TimeNs eventTime,
                           std::span<const AckedPacket> acked, std::span<const LostPacket> lost);
  Bandwidth PacingRate() const;

  // The per-packet hooks of the stack's interface: everything happens in
  // OnCongestionEventEx.
  void MaybeExitSlowStart() {}
  void OnPacketAcked(std::int64_t, std::int64_t, std::int64_t, TimeNs) {}
  void OnPacketLost(std::int64_t, std::int64_t, std::int64_t) {}
  void OnRetransmissionTimeout(bool) {}
  void OnCongestionEvent(std::int64_t, std::int64_t, std::int64_t) {}

  // Read-only state.
  BbrMode mode() const { return mode_; }
  BbrRecoveryState recoveryState() const { return recoveryState_; }
  const std::string& profile() const { return profile_; }
  Bandwidth bandwidthEstimate() const { return maxBandwidth_.GetBest(); }
  TimeNs minRtt() const { return minRtt_; }
  TimeNs minRttTimestamp() const { return minRttTimestamp_; }
  double pacingGain() const { return pacingGain_; }
  double congestionWindowGain() const { return congestionWindowGain_; }
  int cycleOffset() const { return cycleCurrentOffset_; }
  TimeNs lastCycleStart() const { return lastCycleStart_; }
  std::uint64_t roundTripCount() const { return roundTripCount_; }
  bool isAtFullBandwidth() const { return isAtFullBandwidth_; }
  std::uint64_t roundsWithoutBandwidthGain() const { return roundsWithoutBandwidthGain_; }
  TimeNs exitProbeRttAt() const { return exitProbeRttAt_; }
  std::int64_t congestionWindow() const { return congestionWindow_; }
  std::int64_t recoveryWindow() const { return recoveryWindow_; }
  std::int64_t initialCongestionWindow() const { return initialCongestionWindow_; }
  std::int64_t minCongestionWindow() const { return minCongestionWindow_; }
  std::int64_t maxCongestionWindow() const { return maxCongestionWindow_; }
  std::int64_t maxDatagramSize() const { return maxDatagramSize_; }
  std::int64_t bytesInFlight() const { return bytesInFlight_; }
  bool debug() const { return debug_; }
  // The pacer's bandwidth in bytes per second.
  std::uint64_t bandwidthForPacer() const;
  const Clock& clock() const { return clock_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

  // The PROBE_BW pacing gains, in phase order.
  static constexpr double kPacingGain[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

 private:
  TimeNs getMinRtt() const;
  std::int64_t getTargetCongestionWindow(double gain) const;
  bool updateRoundTripCounter(std::int64_t lastAckedPacket);
  void updateRecoveryState(std::int64_t lastAckedPacket, bool hasLosses, bool isRoundStart);
  bool maybeUpdateMinRtt(TimeNs now, TimeNs sampleMinRtt);
  void updateGainCyclePhase(TimeNs now, std::int64_t priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  bool shouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const;
  void maybeExitStartupOrDrain(TimeNs now);
  void maybeEnterOrExitProbeRtt(TimeNs now, bool isRoundStart, bool minRttExpired);
  void enterStartupMode();
  void enterProbeBandwidthMode(TimeNs now);
  void calculatePacingRate(std::int64_t bytesLost);
  void calculateCongestionWindow(std::int64_t bytesAcked, std::int64_t excessAcked);
  void calculateRecoveryWindow(std::int64_t bytesAcked, std::int64_t bytesLost);
  void trace(const std::string& message) const;

  const RTTStatsProvider* rttStats_ = nullptr;
  const Clock& clock_;
  Pacer pacer_;
  BbrMode mode_ = BbrMode::STARTUP;
  BandwidthSampler sampler_;
  std::uint64_t roundTripCount_ = 0;
  std::int64_t lastSentPacket_ = -1;
  std::int64_t currentRoundTripEnd_ = -1;
  std::int64_t numLossEventsInRound_ = 0;
  std::int64_t bytesLostInRound_ = 0;
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>> maxBandwidth_;
  TimeNs minRtt_ = 0;
  TimeNs minRttTimestamp_ = 0;
  std::int64_t congestionWindow_;
  std::int64_t initialCongestionWindow_;
  std::int64_t maxCongestionWindow_;
  std::int64_t minCongestionWindow_;
  std::string profile_;
  double highGain_ = 0;
  double highCwndGain_ = 0;
  double drainGain_ = 0;
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConstant_ = 0;
  std::uint64_t numStartupRtts_ = 0;
  int cycleCurrentOffset_ = 0;
  TimeNs lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  std::uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  TimeNs exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BbrRecoveryState recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
  std::int64_t endRecoveryAt_ = -1;
  std::int64_t recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool detectOvershooting_ = false;
  std::int64_t bytesLostWhileDetectingOvershooting_ = 0;
  std::uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  std::int64_t cwndToCalculateMinPacingRate_;
  std::int64_t maxCongestionWindowWithNetworkParametersAdjusted_;
  std::int64_t maxDatagramSize_;
  std::int64_t bytesInFlight_ = 0;
  bool debug_ = false;
  std::FILE* traceOutput_ = nullptr;
  std::mt19937_64 random_;
};

// maxDatagramSize and the windows in bytes; an empty profile name is "standard".
std::unique_ptr<BbrSender> newBbrSender(const Clock& clock, std::int64_t maxDatagramSize,
                                        std::int64_t initialCongestionWindow,
                                        std::int64_t maxCongestionWindow, std::string profile);
std::unique_ptr<BbrSender> newBbrSender(const Clock& clock, std::int64_t maxDatagramSize,
                                        std::int64_t initialCongestionWindow,
                                        std::int64_t maxCongestionWindow, std::string profile,
                                        const SenderOptions& options);

// Whether HYSTERIA_BBR_DEBUG asks for the trace: "1", "t", "T", "TRUE", "true" or "True".
bool debugFromEnvironment();

}  // namespace bbr
