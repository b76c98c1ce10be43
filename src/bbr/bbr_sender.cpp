// src/bbr/bbr_sender.cpp
#include "bbr/bbr_sender.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bbr/debug_trace.h"
#include "bbr/profile.h"
#include "common/text.h"

namespace bbr {
namespace {

// Turns acknowledgements and losses into two limits: how many bytes may be in flight and how fast
// they leave. OnPacketSent records each departure, and OnCongestionEventEx then does nearly all
// the work in a fixed order: round and recovery state, bandwidth and RTT samples, mode changes,
// and finally the pacing rate and windows that depend on them. The modes mostly work by swapping
// two gains, which are multiplied with the measured bandwidth and the bandwidth-delay product. The
// pacer pulls its rate through a callback, so a new pacing rate needs no separate push.
constexpr std::uint64_t kBandwidthWindowSize = 10;  // rounds
constexpr std::uint64_t kMaxAckHeightWindowSize = 10;  // rounds
// Age after which the minimum RTT is replaced by the next sample, even a larger one.
constexpr TimeNs kMinRttExpiry = 10 * kSecond;
constexpr TimeNs kDefaultRtt = 100 * kMillisecond;
constexpr TimeNs kProbeRttTime = 200 * kMillisecond;
// The largest datagram on the wire: PROBE_RTT's timer allows one above the minimum window,
// since the window is checked before a packet goes.
constexpr std::int64_t kMaxOutgoingPacketSize = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::int64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr std::int64_t kMinWindowDatagrams = 4;
constexpr std::uint64_t kMinPacerBandwidth = 65536;  // bytes per second
// Must match the length of kPacingGain, which is indexed modulo this value.
constexpr int kGainCycleLength = 8;

std::uint64_t systemSeed() {
  // Two draws are joined because std::random_device yields an unsigned int, usually 32 bits, while
  // the generator takes a 64-bit seed.
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

BbrSender::BbrSender(const Clock& clock, std::int64_t maxDatagramSize,
                     std::int64_t initialCongestionWindow, std::int64_t maxCongestionWindow,
                     std::string profile, const SenderOptions& options)
    : clock_(clock),
      pacer_([this] { return bandwidthForPacer(); }),
      sampler_(kMaxAckHeightWindowSize),
      maxBandwidth_(kBandwidthWindowSize, 0, 0),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(kMinWindowDatagrams * maxDatagramSize),
      profile_(profile.empty() ? "standard" : std::move(profile)),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxCongestionWindowWithNetworkParametersAdjusted_(maxCongestionWindow),
      maxDatagramSize_(maxDatagramSize),
      debug_(options.debug ? *options.debug : debugFromEnvironment()),
      traceOutput_(options.traceOutput != nullptr ? options.traceOutput : stdout),
      random_(options.cycleSeed ? *options.cycleSeed : systemSeed()) {
  const ProfileValues p = profileValues(profile_);
  highGain_ = p.highGain;
  highCwndGain_ = p.highCwndGain;
  drainGain_ = p.drainGain;
  congestionWindowGainConstant_ = p.congestionWindowGainConstant;
  numStartupRtts_ = p.numStartupRtts;
  drainToTarget_ = p.drainToTarget;
  detectOvershooting_ = p.detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ =
      p.bytesLostMultiplierWhileDetectingOvershooting;
  enableAckAggregationDuringStartup_ = p.enableAckAggregationDuringStartup;
  expireAckAggregationInStartup_ = p.expireAckAggregationInStartup;
  if (p.enableOverestimateAvoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.SetReduceExtraAckedOnBandwidthIncrease(p.reduceExtraAckedOnBandwidthIncrease);
  trace("Profile: " + profile_);
  // Has to follow the profile copies above: it loads the active gains from highGain_ and
  // highCwndGain_, which are zero until then.
  enterStartupMode();
}

TimeNs BbrSender::TimeUntilSend(std::int64_t /*bytesInFlight*/) const {
  return pacer_.TimeUntilSend();
}

bool BbrSender::HasPacingBudget(TimeNs now) const {
  // Asks for room for a full datagram whatever the size of the next packet, so small packets wait
  // as long as large ones.
  return pacer_.Budget(now) >= maxDatagramSize_;
}

void BbrSender::OnPacketSent(TimeNs sentTime, std::int64_t bytesInFlight,
                             std::int64_t packetNumber, std::int64_t bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // Later read as the end of the current round and of recovery, so it must be up to date before
  // the next congestion event.
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Sending out of idle: the next congestion event may still replace an expired minimum RTT, but
  // does not enter PROBE_RTT for it. That event then clears the flag.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
}

bool BbrSender::CanSend(std::int64_t bytesInFlight) const {
  // One free byte is enough to pass, so the in-flight can end up above the window by almost a
  // whole packet.
  return bytesInFlight < GetCongestionWindow();
}

std::int64_t BbrSender::GetCongestionWindow() const {
  // The small window is only reported here; congestionWindow_ keeps its value through PROBE_RTT,
  // so the earlier window applies again on leaving.
  if (mode_ == BbrMode::PROBE_RTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

Bandwidth BbrSender::PacingRate() const {
  if (pacingRate_ == 0) {
    // Before the first rate is set, the initial window is spread over one RTT and scaled by the
    // startup gain. For example, 38,400 bytes over the 100 ms default is 3,072,000 bits per second
    // before the gain.
    return scaleBandwidth(highGain_, bandwidthFromDelta(initialCongestionWindow_, getMinRtt()));
  }
  return pacingRate_;
}

std::uint64_t BbrSender::bandwidthForPacer() const {
  // Converts bits to bytes and applies the floor, so a rate under 524,288 bits per second is paced
  // as 65,536 bytes per second. PacingRate itself still reports the lower value.
  return std::max<std::uint64_t>(PacingRate() / 8, kMinPacerBandwidth);
}

void BbrSender::SetMaxDatagramSize(std::int64_t size) {
  // Lowering is a caller fault; the windows stay as they are.
  if (size <= maxDatagramSize_) return;
  const std::int64_t old = maxDatagramSize_;
  // Both comparisons need the old limits, so they are made before anything is rescaled. A window
  // sitting on a limit then follows that limit; the minimum wins if both match.
  const bool wasMin = congestionWindow_ == minCongestionWindow_;
  const bool wasInitial = congestionWindow_ == initialCongestionWindow_;
  maxDatagramSize_ = size;
  // Multiplying before dividing keeps whole datagrams exact: 38,400 bytes at size 1200 become
  // 46,464 at size 1452, still 32 datagrams.
  initialCongestionWindow_ = initialCongestionWindow_ * size / old;
  maxCongestionWindow_ = maxCongestionWindow_ * size / old;
  cwndToCalculateMinPacingRate_ = cwndToCalculateMinPacingRate_ * size / old;
  maxCongestionWindowWithNetworkParametersAdjusted_ =
      maxCongestionWindowWithNetworkParametersAdjusted_ * size / old;
  minCongestionWindow_ = kMinWindowDatagrams * size;
  if (wasMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (wasInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(size);
  trace("Max Datagram Size: " + std::to_string(size));
}

void BbrSender::OnCongestionEventEx(std::int64_t priorInFlight, TimeNs eventTime,
                                    std::span<const AckedPacket> acked,
                                    std::span<const LostPacket> lost) {
  // The totals are taken before the sampler sees the event; the differences later give the bytes
  // it really counted as acked and lost.
  const std::int64_t totalBytesAckedBefore = sampler_.TotalBytesAcked();
  const std::int64_t totalBytesLostBefore = sampler_.TotalBytesLost();
  bool isRoundStart = false;
  bool minRttExpired = false;

  // Less in flight than one bandwidth-delay product means the sender, not the path, limited the
  // rate. The test uses the estimates from before this event.
  if (priorInFlight < getTargetCongestionWindow(1)) sampler_.OnAppLimited();

  std::int64_t inFlight = priorInFlight;
  for (const AckedPacket& p : acked) inFlight -= p.BytesAcked;
  for (const LostPacket& p : lost) inFlight -= p.BytesLost;
  bytesInFlight_ = std::max<std::int64_t>(inFlight, 0);

  if (!acked.empty()) {
    const std::int64_t lastAcked = acked.back().PacketNumber;
    // The round is advanced first: recovery needs to know whether one began and may then move its
    // end, and the bandwidth samples below are filed under the new round number. A loss-only event
    // skips this block, so it neither starts a round nor enters recovery.
    isRoundStart = updateRoundTripCounter(lastAcked);
    updateRecoveryState(lastAcked, !lost.empty(), isRoundStart);
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(
      eventTime, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    hasNoAppLimitedSample_ = hasNoAppLimitedSample_ || !lastSampleIsAppLimited_;
  }
  // Nothing new acked (a loss-only event, or acks of untracked packets): no sample.
  if (totalBytesAckedBefore != sampler_.TotalBytesAcked()) {
    // An app-limited sample understates the path, so it may raise the estimate but is not entered
    // when it is no higher than the current best.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()) {
      maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
    }
  }
  if (sample.sampleRtt != kInfiniteDuration) {
    minRttExpired = maybeUpdateMinRtt(eventTime, sample.sampleRtt);
  }

  const std::int64_t bytesLost = sampler_.TotalBytesLost() - totalBytesLostBefore;
  if (!lost.empty()) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }

  // Runs before the mode changes, so an event that enters PROBE_BW does not also advance the phase
  // just chosen.
  if (mode_ == BbrMode::PROBE_BW) updateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  // Comes before the exit check so that reaching full bandwidth leaves STARTUP within the same
  // event.
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  const std::int64_t bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  // The rate and windows are computed after the mode changes so that they use the new gains.
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().PacketNumber - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().PacketNumber + 1);
  }
  // Cleared last because the startup loss check above, which runs at a round start, still needs
  // the finished round's counts.
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

TimeNs BbrSender::getMinRtt() const {
  // Prefers the sender's own filtered minimum, then the stack's, then the default, so callers get
  // a nonzero divisor even before any sample.
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT() > 0) return rttStats_->MinRTT();
  return kDefaultRtt;
}

std::int64_t BbrSender::getTargetCongestionWindow(double gain) const {
  // For example, 8,000,000 bits per second and 100 ms give 100,000 bytes, so a gain of 1.25
  // targets 125,000.
  const std::int64_t bdp = bytesPerPeriod(bandwidthEstimate(), getMinRtt());
  auto window = static_cast<std::int64_t>(gain * static_cast<double>(bdp));
  // No bandwidth sample yet.
  if (window == 0) window = static_cast<std::int64_t>(gain * static_cast<double>(initialCongestionWindow_));
  return std::max(window, minCongestionWindow_);
}

bool BbrSender::updateRoundTripCounter(std::int64_t lastAckedPacket) {
  // A round ends when a packet sent after the previous round's end is acked. With the end at 20
  // and packet 35 last sent, an ack of 21 starts a round that lasts until something above 35 is
  // acked.
  if (currentRoundTripEnd_ == -1 || lastAckedPacket > currentRoundTripEnd_) {
    ++roundTripCount_;
    currentRoundTripEnd_ = lastSentPacket_;
    return true;
  }
  return false;
}

void BbrSender::updateRecoveryState(std::int64_t lastAckedPacket, bool hasLosses,
                                    bool isRoundStart) {
  // No recovery in STARTUP: its own loss exit handles that.
  if (!isAtFullBandwidth_) return;
  // Recovery ends after a round without losses.
  if (hasLosses) endRecoveryAt_ = lastSentPacket_;
  switch (recoveryState_) {
    case BbrRecoveryState::NOT_IN_RECOVERY:
      if (hasLosses) {
        recoveryState_ = BbrRecoveryState::CONSERVATION;
        // Set from the in-flight by calculateRecoveryWindow.
        recoveryWindow_ = 0;
        // Conservation lasts a whole round, counted from now.
        currentRoundTripEnd_ = lastSentPacket_;
      }
      break;
    // The fallthrough lets recovery end straight from CONSERVATION. Each loss seen here pushes
    // endRecoveryAt_ forward, so the exit takes a loss-free event acking a packet sent after the
    // latest loss.
    case BbrRecoveryState::CONSERVATION:
      if (isRoundStart) recoveryState_ = BbrRecoveryState::GROWTH;
      [[fallthrough]];
    case BbrRecoveryState::GROWTH:
      if (!hasLosses && lastAckedPacket > endRecoveryAt_) {
        recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
      }
      break;
  }
}

bool BbrSender::maybeUpdateMinRtt(TimeNs now, TimeNs sampleMinRtt) {
  // A value that never existed cannot expire.
  const bool expired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
  // An expired value is replaced even by a larger sample: 20 ms stored at 5 s gives way to 30 ms
  // arriving at 15.5 s. A sample equal to the minimum does not renew its timestamp.
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

void BbrSender::updateGainCyclePhase(TimeNs now, std::int64_t priorInFlight, bool hasLosses) {
  // By default a phase lasts one minimum RTT; the gains above and below 1 then adjust that. With a
  // bandwidth-delay product of 100,000 bytes, the 1.25 phase waits for 125,000 in flight before
  // the event, and the 0.75 phase ends early at 100,000 after it.
  bool advance = now - lastCycleStart_ > getMinRtt();
  // Probing up: stay until the in-flight reached gain × BDP, unless losses say the
  // buffers cannot hold that much.
  if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) {
    advance = false;
  }
  // Draining: the queue is gone as soon as the in-flight is down to the BDP.
  if (pacingGain_ < 1.0 && bytesInFlight_ <= getTargetCongestionWindow(1)) advance = true;
  if (!advance) return;

  // The offset and start time move on even when the low gain is kept below, so the offset can run
  // ahead of pacingGain_. This also bounds the drain: once the offset wraps to 0, the gain becomes
  // 1.25 regardless.
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % kGainCycleLength;
  lastCycleStart_ = now;
  // Stay at the low gain until the target is reached.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGain[cycleCurrentOffset_] == 1 &&
      bytesInFlight_ > getTargetCongestionWindow(1)) {
    return;
  }
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

void BbrSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  // An app-limited round says nothing about the path, so it neither counts towards leaving STARTUP
  // nor resets the count.
  if (lastSampleIsAppLimited_) return;
  // The baseline moves only when the target is met, so slow growth adds up over rounds. From 8
  // Mbit/s the target is 10: a round at 9 counts as no gain, but reaching 10 in the next resets
  // the count.
  const Bandwidth target = scaleBandwidth(kStartupGrowthTarget, bandwidthAtLastRound_);
  if (bandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = bandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    // Excess deliveries measured at the lower bandwidth no longer count.
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ ||
      shouldExitStartupDueToLoss(lastPacketSendState)) {
    // Nothing here sets this back, so from now on a PROBE_RTT returns to PROBE_BW and not to
    // STARTUP.
    isAtFullBandwidth_ = true;
  }
}

bool BbrSender::shouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const {
  // Counts congestion events that carried losses, not lost packets: one event losing ten packets
  // adds one. With 100,000 bytes in flight at send time, more than 2,000 lost bytes are needed as
  // well.
  if (numLossEventsInRound_ < kStartupFullLossCount || !lastPacketSendState.isValid) return false;
  const std::int64_t inflightAtSend = lastPacketSendState.bytesInFlight;
  if (inflightAtSend <= 0 || bytesLostInRound_ <= 0) return false;
  return bytesLostInRound_ >
         static_cast<std::int64_t>(static_cast<double>(inflightAtSend) * kStartupLossThreshold);
}

void BbrSender::maybeExitStartupOrDrain(TimeNs now) {
  if (mode_ == BbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = BbrMode::DRAIN;
    trace("Phase: DRAIN");
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  // Not an else branch: if the in-flight is already low enough, DRAIN is entered and left in the
  // same event.
  if (mode_ == BbrMode::DRAIN && bytesInFlight_ <= getTargetCongestionWindow(1)) {
    enterProbeBandwidthMode(now);
  }
}

void BbrSender::maybeEnterOrExitProbeRtt(TimeNs now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::PROBE_RTT) {
    // Checked here although trace checks it too, to skip the formatting when tracing is off.
    if (debug_) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "BandwidthEstimate: %s, CongestionWindowGain: %.2f, PacingGain: %.2f, "
                    "PacingRate: %s",
                    formatSpeed(bandwidthEstimate()).c_str(), congestionWindowGain_, pacingGain_,
                    formatSpeed(PacingRate()).c_str());
      trace(line);
    }
    mode_ = BbrMode::PROBE_RTT;
    trace("Phase: PROBE_RTT");
    pacingGain_ = 1;
    // The exit time is set once the in-flight is down at the small window.
    exitProbeRttAt_ = 0;
  }

  if (mode_ == BbrMode::PROBE_RTT) {
    // The small window holds the rate down, so samples taken meanwhile are marked app-limited to
    // keep them from passing for the path's bandwidth.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // With 1200-byte datagrams the minimum window is 4,800, so the timer starts once fewer than
      // 6,252 bytes are in flight.
      if (bytesInFlight_ < minCongestionWindow_ + kMaxOutgoingPacketSize) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      // Leaving takes both the 200 ms and a round start seen in a later event than the one that
      // set the timer, so on long paths the stay lasts beyond 200 ms.
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the expiry period even if no lower RTT was found; otherwise the old timestamp
        // could trigger another probe right away.
        minRttTimestamp_ = now;
        trace("MinRTT: " + common::formatDuration(std::chrono::nanoseconds(minRtt_)));
        if (!isAtFullBandwidth_) {
          enterStartupMode();
        } else {
          enterProbeBandwidthMode(now);
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::enterStartupMode() {
  mode_ = BbrMode::STARTUP;
  trace("Phase: STARTUP");
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void BbrSender::enterProbeBandwidthMode(TimeNs now) {
  mode_ = BbrMode::PROBE_BW;
  trace("Phase: PROBE_BW");
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Any phase but the 0.75 one: a probe up must come right before the drain after it.
  cycleCurrentOffset_ = static_cast<int>(random_() % 10000 % (kGainCycleLength - 1));
  // The draw gives 0 to 6; 0 stays and 1 to 6 become 2 to 7, so offset 1, the draining phase, is
  // left out.
  if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

void BbrSender::calculatePacingRate(std::int64_t bytesLost) {
  // Without an estimate the stored rate is left alone; while it is still 0, PacingRate supplies
  // its own starting value.
  if (bandwidthEstimate() == 0) return;
  const Bandwidth targetRate = scaleBandwidth(pacingGain_, bandwidthEstimate());
  if (isAtFullBandwidth_) {
    // From here on the rate follows the target down as well as up, which is what makes the
    // draining gain take effect.
    pacingRate_ = targetRate;
    return;
  }
  // Pace at the initial window per RTT as soon as the stack knows an RTT.
  if (pacingRate_ == 0 && rttStats_ != nullptr && rttStats_->MinRTT() > 0) {
    pacingRate_ = bandwidthFromDelta(initialCongestionWindow_, rttStats_->MinRTT());
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    // Overshoot is likely once losses come with a real sample or half the initial
    // window (at multiplier 2) is gone: fall back towards the minimum pacing rate.
    if (pacingRate_ > targetRate && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      pacingRate_ =
          std::max(targetRate, bandwidthFromDelta(cwndToCalculateMinPacingRate_, getMinRtt()));
      bytesLostWhileDetectingOvershooting_ = 0;
      // The fallback happens at most once per sender. Its result is at least targetRate, so the
      // maximum below leaves it unchanged.
      detectOvershooting_ = false;
    }
  }
  // Never slower in STARTUP.
  pacingRate_ = std::max(pacingRate_, targetRate);
}

void BbrSender::calculateCongestionWindow(std::int64_t bytesAcked, std::int64_t excessAcked) {
  // Leaves the stored window untouched so that it can be resumed after the probe.
  if (mode_ == BbrMode::PROBE_RTT) return;
  std::int64_t target = getTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Acks that arrive in bursts leave gaps between them; the extra room keeps data flowing
    // through those gaps.
    target += sampler_.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup_) {
    // The window never shrinks in STARTUP, which makes this a local max filter.
    target += excessAcked;
  }
  // Grow towards the target by what was acked rather than jumping to it.
  if (isAtFullBandwidth_) {
    // Growth is gradual but a drop is immediate. At 60,000 bytes with 3,000 acked, a target of
    // 100,000 gives 63,000, while a target of 50,000 gives 50,000 at once.
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void BbrSender::calculateRecoveryWindow(std::int64_t bytesAcked, std::int64_t bytesLost) {
  if (recoveryState_ == BbrRecoveryState::NOT_IN_RECOVERY) return;
  // Zero marks a recovery that began in this same event. The window is filled in before the event
  // ends, so the mark is not seen by GetCongestionWindow between events.
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, minCongestionWindow_);
    return;
  }
  recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
  // Conservation only gives back what was lost; growth also releases what was acked.
  if (recoveryState_ == BbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
  // Room for what was just acked is kept, so sending can go on during conservation. With a window
  // of 50,000, 3,000 lost, 6,000 acked and 45,000 in flight, conservation gives 47,000, raised
  // here to 51,000; growth gives 53,000.
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

void BbrSender::trace(const std::string& message) const {
  if (debug_) writeTraceLine(traceOutput_, message);
}

std::unique_ptr<BbrSender> newBbrSender(const Clock& clock, std::int64_t maxDatagramSize,
                                        std::int64_t initialCongestionWindow,
                                        std::int64_t maxCongestionWindow, std::string profile) {
  // Default options leave the trace to the environment variable and the phase seed to the system's
  // random source.
  return newBbrSender(clock, maxDatagramSize, initialCongestionWindow, maxCongestionWindow,
                      std::move(profile), SenderOptions{});
}

std::unique_ptr<BbrSender> newBbrSender(const Clock& clock, std::int64_t maxDatagramSize,
                                        std::int64_t initialCongestionWindow,
                                        std::int64_t maxCongestionWindow, std::string profile,
                                        const SenderOptions& options) {
  return std::make_unique<BbrSender>(clock, maxDatagramSize, initialCongestionWindow,
                                     maxCongestionWindow, std::move(profile), options);
}

}  // namespace bbr
