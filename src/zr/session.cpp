// src/zr/session.cpp
#include "zr/session.h"

#include <boost/asio/post.hpp>

#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace zr {
namespace {

using namespace std::chrono;

std::int64_t unixNanosNow() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// The send buffer of this thread. A frame is sealed in place at offset 12 and handed to
// the carrier, which consumes or copies it before it first suspends.
common::Bytes& sendBuffer(std::size_t plainLen) {
  thread_local common::Bytes buf;
  const std::size_t need = plainLen + kFrameOverhead;
  if (buf.size() < need) buf.resize(std::max<std::size_t>(need, 65536 + kFrameOverhead));
  return buf;
}

}  // namespace

Session::Session(Strand strand, std::uint32_t sessionID, common::Aead aead)
    : SessionID(sessionID), strand_(std::move(strand)), cipher_(sessionID, std::move(aead)), decryptBuf_(kIPv6BatchMaxBytes + 64) {}

Session::~Session() { (void)Close(); }

common::Result<common::ByteView> Session::decrypt(common::ByteView frame) {
  if (frame.size() > decryptBuf_.size() + kFrameOverhead) decryptBuf_.resize(frame.size());
  auto n = cipher_.decryptInto(frame, decryptBuf_.data());
  if (!n) return std::move(n).error();
  return common::ByteView(decryptBuf_.data(), *n);
}

std::optional<common::Error> Session::KeySessionError() const {
  if (!keyEnded_.load()) return std::nullopt;
  std::lock_guard lock(keyEndMu_);
  return keyEndErr_;
}

void Session::failKeySession(const common::Error& err) {
  {
    std::lock_guard lock(keyEndMu_);
    if (!keyEndErr_) keyEndErr_ = err;
  }
  if (keyEnded_.exchange(true)) return;
  common::Logf("{} — закрываю сессию для смены ключа", err.message());
  (void)Close();
}

Task<common::Status> Session::sealAndSend(std::uint8_t* buf, std::size_t plainLen) {
  auto seq = cipher_.nextSeq();
  if (!seq) {
    failKeySession(seq.error());
    co_return std::move(seq).error();
  }
  if (auto st = cipher_.encrypt(*seq, common::ByteView(buf + kFrameHeaderSize, plainLen), buf); !st) {
    co_return st;
  }
  lastDataTx_.store(unixNanosNow());
  if (!carrier_) co_return common::Errorf("{} data connection is not established", Transport);
  co_return co_await carrier_->send(common::ByteView(buf, plainLen + kFrameOverhead));
}

Task<common::Status> Session::sendPlainFrame(common::ByteView plaintext) {
  auto& buf = sendBuffer(plaintext.size());
  std::memmove(buf.data() + kFrameHeaderSize, plaintext.data(), plaintext.size());
  co_return co_await sealAndSend(buf.data(), plaintext.size());
}

Task<common::Status> Session::SendIPv4Batch(std::span<const common::ByteView> packets) {
  if (packets.empty()) co_return common::Status{};
  auto plainLen = ipv4PlaintextSize(packets);
  if (!plainLen) co_return std::move(plainLen).error();
  auto& buf = sendBuffer(*plainLen);
  writeIPv4Plaintext(packets, buf.data() + kFrameHeaderSize);
  co_return co_await sealAndSend(buf.data(), *plainLen);
}

Task<common::Status> Session::SendIPv6Batch(std::span<const common::ByteView> packets,
                                            std::size_t mtu) {
  if (packets.empty()) co_return common::Status{};
  const IPv6Tunnel* tunnel = IPv6 ? &*IPv6 : nullptr;
  if (packets.size() == 1) {
    if (!tunnel || !tunnel->AcceptsOutbound(packets[0], mtu)) {
      co_return common::Error("негодный исходящий пакет IPv6");
    }
    auto& buf = sendBuffer(1 + packets[0].size());
    buf[kFrameHeaderSize] = kFrameIPv6;
    std::memcpy(buf.data() + kFrameHeaderSize + 1, packets[0].data(), packets[0].size());
    co_return co_await sealAndSend(buf.data(), 1 + packets[0].size());
  }
  thread_local common::Bytes payload;
  payload.clear();
  payload.push_back(kFrameIPv6Batch);
  if (auto st = BuildBatchPayload(tunnel, packets, mtu, payload); !st) co_return st;
  auto& buf = sendBuffer(payload.size());
  std::memcpy(buf.data() + kFrameHeaderSize, payload.data(), payload.size());
  co_return co_await sealAndSend(buf.data(), payload.size());
}

Task<common::Status> Session::SendUploadBatch(std::span<const common::ByteView> packets) {
  if (!IPv6 && UploadLaneCount() < 2) co_return co_await SendIPv4Batch(packets);
  const auto mtu = static_cast<std::size_t>(EffectiveTunnelMTU());
  // Maximal runs of consecutive packets with the same family and upload lane, in order.
  std::size_t start = 0;
  while (start < packets.size()) {
    const auto key = [&](std::size_t i) {
      const bool v6 = !packets[i].empty() && (packets[i][0] >> 4) == 6;
      return std::pair<bool, int>(v6, UploadLaneOf(packets[i]));
    };
    std::size_t end = start + 1;
    while (end < packets.size() && key(end) == key(start)) ++end;
    const auto run = packets.subspan(start, end - start);
    common::Status st = key(start).first ? co_await SendIPv6Batch(run, mtu) : co_await SendIPv4Batch(run);
    if (!st) co_return st;
    start = end;
  }
  co_return common::Status{};
}

Task<common::Result<Frame>> Session::ReadFrame() {
  if (auto err = KeySessionError()) co_return *err;
  if (!carrier_) co_return common::Errorf("{} data connection is not established", Transport);
  auto plain = co_await carrier_->readPlain(*this);
  if (!plain) {
    if (auto err = KeySessionError()) co_return *err;
    co_return std::move(plain).error();
  }
  lastDataRx_.store(unixNanosNow());
  co_return Frame{(*plain)[0], plain->subspan(1)};
}

Task<common::Status> Session::Ping() {
  static constexpr std::uint8_t kLive[] = {kFramePing, 'l', 'i', 'v', 'e'};
  co_return co_await sendPlainFrame(kLive);
}

Task<common::Status> Session::PingWait(steady_clock::duration timeout) {
  static constexpr std::uint8_t kPing[] = {kFramePing, 'p', 'i', 'n', 'g'};
  setDataDeadline(steady_clock::now() + timeout);
  common::Status result;
  if (auto st = co_await sendPlainFrame(kPing); !st) {
    result = std::move(st);
  } else {
    auto frame = co_await ReadFrame();
    if (!frame) {
      result = std::move(frame).error();
    } else {
      lastDataRx_.store(unixNanosNow());
      if (frame->type != kFramePong) {
        result = common::Errorf("unexpected ping response frame 0x{:02x}", frame->type);
      }
    }
  }
  setDataDeadline({});
  co_return result;
}

Task<common::Status> Session::probeDataPath() {
  const std::int64_t noted = lastDataRx_.load();
  common::Status last;
  for (int i = 0; i < 3; ++i) {
    last = co_await PingWait(milliseconds(1500));
    if (last) co_return last;
    // Any frame that arrived proves the path as well as an answer would.
    if (lastDataRx_.load() > noted) co_return common::Status{};
  }
  co_return last;
}

void Session::setDataDeadline(steady_clock::time_point t) {
  if (carrier_) carrier_->setDeadline(t);
}

std::pair<system_clock::time_point, system_clock::time_point> Session::DataActivity() const {
  const auto at = [](std::int64_t ns) {
    return ns == 0 ? system_clock::time_point{}
                   : system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
  };
  return {at(lastDataRx_.load()), at(lastDataTx_.load())};
}

void Session::noteBadUDPFrame(const common::Error& err) {
  const auto n = udpBadFrames_.fetch_add(1) + 1;
  if (n == 1 || n % 256 == 0) common::Logf("datagram skipped ({} so far): {}", n, err.message());
}

int Session::EffectiveTunnelMTU() const { return TunnelMTU == 0 ? kDefaultTunnelMTU : TunnelMTU; }

std::optional<boost::asio::ip::address_v4> Session::ServerIPv4() const {
  return carrier_ ? carrier_->serverIPv4() : std::nullopt;
}

common::Status Session::Close() {
  if (closed_.exchange(true) || !carrier_) return {};
  if (strand_.running_in_this_thread()) return carrier_->close();
  // Off the strand the close is handed over, so it never races a pending read; the
  // carrier lives until then.
  boost::asio::post(strand_, [c = carrier_] { (void)c->close(); });
  return {};
}

}  // namespace zr
