// testnode/session_state.h
// The state of one data session as the node's carriers share it, and the two interfaces
// they answer through. Internal to the simulator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "testnode/data_frames.h"
#include "testnode/data_sessions.h"
#include "common/datagram_batch.h"

namespace testnode {

inline constexpr std::uint8_t kPing = 0x01, kPong = 0x81;
inline constexpr std::uint8_t kIPv4 = 0x02, kIPv4Batch = 0x03, kIPv6 = 0x04, kIPv6Batch = 0x05;
inline constexpr std::uint8_t kReplyBit = 0x80;
inline constexpr std::size_t kIPv4BatchMax = 64;
// The plaintext of the malformed fault: an authentic IPv4 frame whose 20-byte packet has IP
// version 0, which no system's stack takes.
inline constexpr std::uint8_t kMalformedIPv4[1 + 20] = {kIPv4 | kReplyBit, 0x05, 0, 0, 20};
inline constexpr std::size_t kIPv6BatchMax = 128;
inline constexpr std::size_t kReplayHistory = 8;
// The largest frame the node seals: a superframe's worth, which the client also takes as an
// IPv6 batch (262144 bytes of payload at most) and as a stream frame.
inline constexpr std::size_t kMaxReplyFrame = kMaxSuperframe;

inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}
inline void put16(std::uint8_t* p, std::size_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// The plaintext of an IPv6 frame towards the client: a UDP packet of size bytes from
// 2001:db8::7 to dst (the ipv6_probes fault).
inline Bytes ipv6ProbePlain(const std::array<std::uint8_t, 16>& dst, std::size_t size) {
  Bytes b(1 + size);
  b[0] = kIPv6 | kReplyBit;
  std::uint8_t* p = b.data() + 1;
  p[0] = 0x60;
  put16(p + 4, size - 40);
  p[6] = 17;
  p[7] = 64;
  const std::uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  std::memcpy(p + 8, src, 16);
  std::memcpy(p + 24, dst.data(), 16);
  put16(p + 44, size - 40);  // UDP length
  return b;
}

// The probes of the ipv6_probes fault, in order: another address, then a large packet for
// the tunnel address.
inline std::vector<Bytes> ipv6Probes(const std::array<std::uint8_t, 16>& tunnel) {
  auto other = tunnel;
  other[15] ^= 0x01;
  return {ipv6ProbePlain(other, 60), ipv6ProbePlain(tunnel, 1360)};
}

class Lane;

struct Live {
  Live(DataSession c, common::Aead rx, common::Aead tx)
      : cfg(std::move(c)), rxAead(std::move(rx)), txAead(std::move(tx)), https(cfg.https),
        httpsForeign(cfg.https.foreign) {}

  // The next outbound sequence: never 0, never the superframe magic.
  std::uint32_t takeSeq() {
    for (;;) {
      const std::uint32_t v = nextSeq.fetch_add(1, std::memory_order_relaxed);
      if (v != 0 && v != kSuperframeMagic) return v;
    }
  }
  // True when the session is reached by carriers of family f (the first one claims it).
  bool claim(CarrierFamily f) {
    CarrierFamily now = family.load(std::memory_order_relaxed);
    if (now == f) return true;
    if (now != CarrierFamily::None) return false;
    return family.compare_exchange_strong(now, f) || now == f;
  }
  // Seals plaintext as the session's next frame into a new buffer, under another session
  // id when asked (the foreign-frame faults).
  Bytes sealCopy(common::Aead& aead, std::uint32_t sessionID, ByteView plaintext) {
    Bytes f(kDataHeaderSize + plaintext.size() + kDataTagSize);
    put32(f.data(), sessionID);
    put32(f.data() + 4, takeSeq());
    std::memcpy(f.data() + 8, "S2C", 4);
    (void)aead.seal(ByteView(f.data(), kDataHeaderSize), plaintext, {}, f.data() + kDataHeaderSize);
    return f;
  }
  void remember(ByteView frame) {
    std::lock_guard lock(historyMu);
    history.emplace_back(frame.begin(), frame.end());
    if (history.size() > kReplayHistory) history.pop_front();
  }

  DataSession cfg;
  std::atomic<CarrierFamily> family{CarrierFamily::None};
  common::Aead rxAead;  // the UDP receiving thread's: opens frames and seals its answers
  common::Aead txAead;  // the forwarding thread's: seals what the TUN hands over
  // The UDP receiving thread uses the window alone; stream connections take windowMu.
  NodeReplayWindow window;
  std::mutex windowMu;
  PeerAddress seen;  // where the last datagram came from (the receiving thread's)
  // Guarded by DataSessions' lock: the client's latest address, and whether this session
  // gets the TUN's packets for its tunnel addresses.
  PeerAddress peer;
  std::atomic<bool> routed{false};

  std::atomic<std::uint32_t> nextSeq{1};
  std::atomic<std::uint32_t> nextSuperframe{1};
  std::mutex historyMu;
  std::deque<Bytes> history;  // the last real frames, for the replay fault

  // Stream connections replies can go down (TCP lanes, a WebSocket, the HTTPS Split
  // downlink), in the order they joined.
  std::mutex lanesMu;
  std::vector<std::shared_ptr<Lane>> lanes;
  bool laneFaultDone = false;  // the scripted lane fault ran (under lanesMu)

  // HTTPS Split: the behaviour as tests may change it while the session runs.
  std::mutex httpsMu;
  HttpsSettings https;  // guarded by httpsMu
  std::atomic<int> httpsForeign;  // https.foreign, for the reply path without the lock
  HttpsSettings httpsNow() {
    std::lock_guard lock(httpsMu);
    return https;
  }

  // Read by tests.
  std::atomic<std::uint64_t> opened{0}, rejected{0}, replayed{0}, pingsAnswered{0},
      packetsAnswered{0}, packetsDropped{0}, packetsForwarded{0}, packetsReturned{0}, framesSent{0},
      fragmentsSent{0}, lanesAccepted{0}, lanesRefused{0}, lanesKilled{0}, postsReceived{0},
      postsAcknowledged{0}, maxUnacknowledged{0}, requestsRejected{0}, closeFrames{0};
};

// Where the answers to one frame go. The plaintext of the next reply is built at plain();
// emit seals it as the session's next frame and sends it (false when it was dropped).
class ReplySink {
 public:
  virtual std::uint8_t* plain() = 0;
  // The largest plaintext one frame may carry towards this session's client.
  virtual std::size_t maxPlain(const Live& s) const = 0;
  virtual bool emit(Live& s, std::size_t n) = 0;

 protected:
  ~ReplySink() = default;
};

// The way back of one carrier family for what the forwarding TUN hands over: begin and end
// bracket one round of the forwarding thread, send takes the packets of one session (all
// of one IP version, in the kernel's order).
class TunReturn {
 public:
  virtual ~TunReturn() = default;
  virtual void begin() {}
  virtual void send(Live& s, const PeerAddress& peer, bool v6, std::span<const ByteView> packets) = 0;
  virtual void end() {}
};

// Sends packets to s's client through sink: IPv4 batches when the client announced them (and
// batched allows), IPv6 batches with IPv6, as few frames as the limits allow, in order.
// Packets that fit no frame and frames the sink dropped are counted as dropped; returns the
// number of packets sent.
std::size_t replyPackets(Live& s, ReplySink& sink, bool v6, bool batched,
                         std::span<const ByteView> packets);

// Calls fn with each packet of a batch payload (count, then length-prefixed packets); calls
// it for none and returns false when the layout is broken anywhere.
template <typename Fn>
bool forEachBatchPacket(ByteView b, Fn&& fn) {
  if (b.size() < 2) return false;
  const std::size_t count = (std::size_t(b[0]) << 8) | b[1];
  if (count == 0) return false;
  std::size_t off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (b.size() - off < 2) return false;
    const std::size_t len = (std::size_t(b[off]) << 8) | b[off + 1];
    off += 2;
    if (len == 0 || len > b.size() - off) return false;
    off += len;
  }
  if (off != b.size()) return false;
  off = 2;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = (std::size_t(b[off]) << 8) | b[off + 1];
    fn(b.subspan(off + 2, len));
    off += 2 + len;
  }
  return true;
}

}  // namespace testnode
