// src/zr/session.cpp
#include "zr/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "zr/upload_lanes.h"

namespace zr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// Carries the data path of one tunnel session: outgoing packets are framed, sealed under the next
// sequence number and given to the carrier, and incoming frames are opened and returned with their
// type. Each public send or read binds the session to a coroutine, which moves itself to the
// strand before it touches the buffers or the reading flag. Batches and pings meet in sealAndSend.
// A used-up sequence range ends the session through failKeySession, and later reads report that
// error. The carrier has to be set before anything can be sent or read.
std::int64_t unixNanosNow() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// The send buffer of this thread. A frame is sealed in place at offset 12 and handed to
// the carrier, which consumes or copies it before it first suspends.
common::Bytes& sendBuffer(std::size_t plainLen) {
  thread_local common::Bytes buf;
  const std::size_t need = plainLen + kFrameOverhead;
  // The first call on a thread allocates 65564 bytes (65536 + 28), so the buffer grows again only
  // for a plaintext above 65536 bytes. It never shrinks, and growing it invalidates earlier
  // pointers into it.
  if (buf.size() < need) buf.resize(std::max<std::size_t>(need, 65536 + kFrameOverhead));
  return buf;
}

}  // namespace

void strandViolation(const char* op) {
  std::fprintf(stderr, "zr: %s called off the session's strand\n", op);
  std::abort();
}

// Builds two reference counts over one object. make_shared ties shared_from_this to core, and the
// second shared_ptr leaves that tie alone because it has not expired. Operations therefore hold
// core and do not count as owners, so a pending read cannot keep the owners' handle from closing
// the session.
std::shared_ptr<Session> Session::create(Strand strand, std::uint32_t sessionID, common::Aead aead) {
  auto core = std::make_shared<Session>(Token{}, std::move(strand), sessionID, std::move(aead));
  Session* s = core.get();
  // The owners' handle. Its last release closes the session, which ends the operations
  // still pending; each of them holds core until it has ended.
  return std::shared_ptr<Session>(s, [core = std::move(core)](Session* p) mutable {
    (void)p->Close();
    // Dropped by hand because a deleter can outlive its call: a weak_ptr to the handle keeps the
    // control block, and with it this lambda, in existence.
    core.reset();
  });
}

Session::Session(Token, Strand strand, std::uint32_t sessionID, common::Aead aead)
    : SessionID(sessionID),
      strand_(std::move(strand)),
      strandExecutor_(strand_),
      cipher_(sessionID, std::move(aead)),
      decryptBuf_(kIPv6BatchMaxBytes + 64) {}

Session::~Session() {
  (void)Close();
  // The carrier's socket and timer belong to the strand: it goes there too.
  if (carrier_ && !strand_.running_in_this_thread()) {
    // A Close posted above from off the strand was queued earlier, so it runs before this handler
    // lets the carrier go.
    asio::post(strand_, [c = std::move(carrier_)]() mutable { c.reset(); });
  }
}

// Returns a view into decryptBuf_, so the next decrypt overwrites it and a resize invalidates it.
common::Result<common::ByteView> Session::decrypt(common::ByteView frame) {
  // The plaintext is 28 bytes shorter than the frame, so a frame may exceed the buffer by that
  // much and still fit.
  if (frame.size() > decryptBuf_.size() + kFrameOverhead) decryptBuf_.resize(frame.size());
  auto n = cipher_.decryptInto(frame, decryptBuf_.data());
  if (!n) return std::move(n).error();
  return common::ByteView(decryptBuf_.data(), *n);
}

// The flag spares the usual caller the lock. It is raised only after the error has been stored, so
// whoever sees it set also finds the error.
std::optional<common::Error> Session::KeySessionError() const {
  if (!keyEnded_.load()) return std::nullopt;
  std::lock_guard lock(keyEndMu_);
  return keyEndErr_;
}

// May be called repeatedly and from several threads: the first error is kept, and the exchange
// lets one caller log and close. Closing ends a waiting read, which then returns this error in
// place of the carrier's.
void Session::failKeySession(const common::Error& err) {
  {
    std::lock_guard lock(keyEndMu_);
    if (!keyEndErr_) keyEndErr_ = err;
  }
  if (keyEnded_.exchange(true)) return;
  common::Logf("{} — закрываю сессию для смены ключа", err.message());
  (void)Close();
}

// Expects the plaintext at buf + 12 with 16 spare bytes behind it for the tag. Until the carrier
// is called nothing here suspends, which keeps the shared thread buffer from being reused by
// another send.
Task<common::Status> Session::sealAndSend(std::uint8_t* buf, std::size_t plainLen) {
  // The number is spent even when a later step fails. A gap does no harm, while using a number
  // twice would repeat a nonce under the same key.
  auto seq = cipher_.nextSeq();
  if (!seq) {
    failKeySession(seq.error());
    co_return std::move(seq).error();
  }
  if (!carrier_) {
    lastDataTx_.store(unixNanosNow());
    co_return common::Errorf("{} data connection is not established", Transport);
  }
  // The lane follows the plaintext, which sealing overwrites.
  const std::size_t lanes = carrier_->uploadLanes();
  const std::size_t lane =
      lanes > 1 ? laneIndexForUploadPlain(common::ByteView(buf + kFrameHeaderSize, plainLen), lanes) : 0;
  if (auto st = cipher_.encrypt(*seq, common::ByteView(buf + kFrameHeaderSize, plainLen), buf); !st) {
    co_return st;
  }
  lastDataTx_.store(unixNanosNow());
  // A 100-byte plaintext leaves as 128 bytes: 12 of header, 100 sealed and 16 of tag.
  const common::ByteView frame(buf, plainLen + kFrameOverhead);
  if (lanes > 1) co_return co_await carrier_->sendOnLane(frame, lane);
  co_return co_await carrier_->send(frame);
}

// Each public operation binds the session to the operation it makes; the operation goes
// to the strand when it starts elsewhere.

// Whether a coroutine whose executor is ex runs on the strand. The thread is not enough: a
// coroutine of another executor may be resumed inline inside one of the strand's handlers,
// and would then resume off the strand after its next wait.
bool Session::onStrand(const asio::any_io_executor& ex) const { return ex == strandExecutor_; }

// This is a plain function, so shared_from_this runs at the call. An awaitable starts only when
// awaited, and the session could be gone by then if the coroutine took the reference itself.
Task<common::Status> Session::sendPlainFrame(common::ByteView plaintext) {
  return sendPlain(shared_from_this(), plaintext);
}

Task<common::Status> Session::sendPlain(Self self, common::ByteView plaintext) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    // Starts the same coroutine again with the strand as its executor, so the check above passes
    // the second time. The plaintext is passed as a view, not copied, and has to stay valid until
    // the operation ends.
    auto st = co_await asio::co_spawn(strand_, sendPlain(self, plaintext), asio::use_awaitable);
    co_return st;
  }
  auto& buf = sendBuffer(plaintext.size());
  std::memmove(buf.data() + kFrameHeaderSize, plaintext.data(), plaintext.size());
  co_return co_await sealAndSend(buf.data(), plaintext.size());
}

Task<common::Status> Session::SendIPv4Batch(std::span<const common::ByteView> packets) {
  return sendIPv4(shared_from_this(), packets);
}

Task<common::Status> Session::sendIPv4(Self self, std::span<const common::ByteView> packets) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto st = co_await asio::co_spawn(strand_, sendIPv4(self, packets), asio::use_awaitable);
    co_return st;
  }
  // An empty batch succeeds without using up a sequence number.
  if (packets.empty()) co_return common::Status{};
  auto plainLen = ipv4PlaintextSize(packets);
  if (!plainLen) co_return std::move(plainLen).error();
  auto& buf = sendBuffer(*plainLen);
  writeIPv4Plaintext(packets, buf.data() + kFrameHeaderSize);
  co_return co_await sealAndSend(buf.data(), *plainLen);
}

Task<common::Status> Session::SendIPv6Batch(std::span<const common::ByteView> packets,
                                            std::size_t mtu) {
  return sendIPv6(shared_from_this(), packets, mtu);
}

// One packet travels as a plain IPv6 frame and several as a batch frame. With no negotiated
// tunnel, a single packet is refused here, while for a batch the null tunnel goes to
// BuildBatchPayload.
Task<common::Status> Session::sendIPv6(Self self, std::span<const common::ByteView> packets,
                                       std::size_t mtu) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto st = co_await asio::co_spawn(strand_, sendIPv6(self, packets, mtu), asio::use_awaitable);
    co_return st;
  }
  if (packets.empty()) co_return common::Status{};
  const IPv6Tunnel* tunnel = IPv6 ? &*IPv6 : nullptr;
  if (packets.size() == 1) {
    if (!tunnel || !tunnel->AcceptsOutbound(packets[0], mtu)) {
      co_return common::Error("негодный исходящий пакет IPv6");
    }
    // The extra byte is the frame type: a 1280-byte packet gives 1281 bytes of plaintext and a
    // 1309-byte frame.
    auto& buf = sendBuffer(1 + packets[0].size());
    buf[kFrameHeaderSize] = kFrameIPv6;
    std::memcpy(buf.data() + kFrameHeaderSize + 1, packets[0].data(), packets[0].size());
    co_return co_await sealAndSend(buf.data(), 1 + packets[0].size());
  }
  // The batch size is known only once the payload is built, so it is built apart and then copied
  // behind the header space. There is no suspension between clear and the copy, so sends on one
  // thread cannot mix their payloads.
  thread_local common::Bytes payload;
  payload.clear();
  payload.push_back(kFrameIPv6Batch);
  if (auto st = BuildBatchPayload(tunnel, packets, mtu, payload); !st) co_return st;
  auto& buf = sendBuffer(payload.size());
  std::memcpy(buf.data() + kFrameHeaderSize, payload.data(), payload.size());
  co_return co_await sealAndSend(buf.data(), payload.size());
}

Task<common::Status> Session::SendUploadBatch(std::span<const common::ByteView> packets) {
  return sendUpload(shared_from_this(), packets);
}

Task<common::Status> Session::sendUpload(Self self, std::span<const common::ByteView> packets) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto st = co_await asio::co_spawn(strand_, sendUpload(self, packets), asio::use_awaitable);
    co_return st;
  }
  // With a single lane and no IPv6 there is nothing to split by, so the whole batch goes on as
  // IPv4.
  if (!IPv6 && UploadLaneCount() < 2) co_return co_await sendIPv4(self, packets);
  const auto mtu = static_cast<std::size_t>(EffectiveTunnelMTU());
  // Maximal runs of consecutive packets with the same family and upload lane, in order.
  std::size_t start = 0;
  // A frame has one type and sealAndSend picks one lane for it, so packets may share a frame only
  // if both match. IPv4 packets on lanes 0, 0, 1, 0 become three runs, of two, one and one;
  // joining the last with the first would reorder packets.
  while (start < packets.size()) {
    const auto key = [&](std::size_t i) {
      // The upper four bits of the first byte hold the IP version, so 0x60 gives 6. An empty
      // packet is grouped with IPv4, which avoids reading its first byte.
      const bool v6 = !packets[i].empty() && (packets[i][0] >> 4) == 6;
      return std::pair<bool, int>(v6, UploadLaneOf(packets[i]));
    };
    std::size_t end = start + 1;
    while (end < packets.size() && key(end) == key(start)) ++end;
    const auto run = packets.subspan(start, end - start);
    common::Status st;
    if (key(start).first) {
      st = co_await sendIPv6(self, run, mtu);
    } else {
      st = co_await sendIPv4(self, run);
    }
    // Stops at the first failed run: earlier runs have already been handed over and later ones are
    // not tried.
    if (!st) co_return st;
    start = end;
  }
  co_return common::Status{};
}

Task<common::Result<Frame>> Session::ReadFrame() { return readFrame(shared_from_this()); }

// With probe set the carrier is asked through readProbe instead of readPlain. Either way it
// receives this session as the FrameOpener whose decrypt fills decryptBuf_.
Task<common::Result<Frame>> Session::readFrame(Self self, bool probe) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto f = co_await asio::co_spawn(strand_, readFrame(self, probe), asio::use_awaitable);
    co_return f;
  }
  if (auto err = KeySessionError()) co_return *err;
  if (!carrier_) co_return common::Errorf("{} data connection is not established", Transport);
  // The receive buffer, the superframe table and the plaintext buffer serve one reader.
  if (reading_) co_return common::Error("zr: another ReadFrame is already waiting on this session");
  reading_ = true;
  // Never a co_await inside ?: — GCC 12 copies its result bytewise, which breaks the
  // short strings of an error.
  common::Result<common::ByteView> plain = common::Error("no read");
  if (probe) {
    plain = co_await carrier_->readProbe(*this);
  } else {
    plain = co_await carrier_->readPlain(*this);
  }
  reading_ = false;
  if (!plain) {
    // Ending the key session closes the carrier, which can be what failed this read. The recorded
    // cause is looked up again so that the caller learns of the key and not just of a closed
    // connection.
    if (auto err = KeySessionError()) co_return *err;
    co_return std::move(plain).error();
  }
  lastDataRx_.store(unixNanosNow());
  co_return Frame{(*plain)[0], plain->subspan(1)};
}

Task<common::Status> Session::Ping() {
  static constexpr std::uint8_t kLive[] = {kFramePing, 'l', 'i', 'v', 'e'};
  return sendPlain(shared_from_this(), kLive);
}

Task<common::Status> Session::PingWait(steady_clock::duration timeout) {
  return pingWait(shared_from_this(), timeout);
}

// Sends one ping and takes the next frame as its answer. That frame is consumed whatever its type,
// so data arriving first is lost to other readers and gives an error. The deadline covers the send
// and the read together.
Task<common::Status> Session::pingWait(Self self, steady_clock::duration timeout) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto st = co_await asio::co_spawn(strand_, pingWait(self, timeout), asio::use_awaitable);
    co_return st;
  }
  static constexpr std::uint8_t kPing[] = {kFramePing, 'p', 'i', 'n', 'g'};
  applyDeadline(steady_clock::now() + timeout);
  common::Status result;
  if (auto st = co_await sendPlain(self, kPing); !st) {
    result = std::move(st);
  } else {
    auto frame = co_await readFrame(self, true);
    if (!frame) {
      result = std::move(frame).error();
    } else {
      lastDataRx_.store(unixNanosNow());
      if (frame->type != kFramePong) {
        result = common::Errorf("unexpected ping response frame 0x{:02x}", frame->type);
      }
    }
  }
  // Runs on success and failure alike, so the ping's deadline does not carry over to later reads.
  // It also replaces a deadline set earlier through setDataDeadline.
  applyDeadline({});
  co_return result;
}

Task<common::Status> Session::probeDataPath() { return probe(shared_from_this()); }

// Tries up to three pings with a 1.5 s deadline each, about 4.5 s in all on a silent path.
Task<common::Status> Session::probe(Self self) {
  if (!onStrand(co_await asio::this_coro::executor)) {
    auto st = co_await asio::co_spawn(strand_, probe(self), asio::use_awaitable);
    co_return st;
  }
  const std::int64_t noted = lastDataRx_.load();
  common::Status last;
  for (int i = 0; i < 3; ++i) {
    last = co_await pingWait(self, milliseconds(1500));
    // A Status is true on success, so this leaves the loop at the first answered ping.
    if (last) co_return last;
    // Any frame that arrived proves the path as well as an answer would.
    if (lastDataRx_.load() > noted) co_return common::Status{};
  }
  co_return last;
}

void Session::setDataDeadline(steady_clock::time_point t) {
  // The thread check is enough here, unlike in onStrand, because applyDeadline runs to its end
  // without suspending.
  if (strand_.running_in_this_thread()) {
    applyDeadline(t);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), t] { self->applyDeadline(t); });
}

void Session::applyDeadline(steady_clock::time_point t) {
  if (carrier_) carrier_->setDeadline(t);
}

std::pair<system_clock::time_point, system_clock::time_point> Session::DataActivity() const {
  const auto at = [](std::int64_t ns) {
    // Zero marks a direction that has had no frame yet. Other values are cast because system_clock
    // may tick more coarsely than nanoseconds.
    return ns == 0 ? system_clock::time_point{}
                   : system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
  };
  return {at(lastDataRx_.load()), at(lastDataTx_.load())};
}

void Session::noteBadUDPFrame(const common::Error& err) {
  const auto n = udpBadFrames_.fetch_add(1) + 1;
  if (n == 1 || n % 256 == 0) common::Logf("datagram skipped ({} so far): {}", n, err.message());
}

int Session::UploadLaneCount() const {
  return carrier_ ? static_cast<int>(carrier_->uploadLanes()) : 1;
}

int Session::UploadLaneOf(common::ByteView packet) const {
  const int n = UploadLaneCount();
  // Packets with the same flow hash stay on one lane while the lane count is unchanged: hash 10
  // over 4 lanes gives lane 2.
  return n < 2 ? 0 : static_cast<int>(uploadFlowHash(packet) % static_cast<std::uint32_t>(n));
}

// Draws from the same counter as sealAndSend, so numbers stay unique across both. The frame has
// its own memory and may be kept across suspensions, unlike the thread's send buffer.
common::Result<common::Bytes> Session::sealFrame(common::ByteView plaintext) {
  auto seq = cipher_.nextSeq();
  if (!seq) {
    failKeySession(seq.error());
    return std::move(seq).error();
  }
  common::Bytes frame(plaintext.size() + kFrameOverhead);
  std::copy(plaintext.begin(), plaintext.end(), frame.begin() + kFrameHeaderSize);
  if (auto st = cipher_.encrypt(*seq, common::ByteView(frame.data() + kFrameHeaderSize, plaintext.size()), frame.data());
      !st) {
    return std::move(st).error();
  }
  return frame;
}

int Session::EffectiveTunnelMTU() const {
  const int mtu = TunnelMTU == 0 ? kDefaultTunnelMTU : TunnelMTU;
  // The default 1360 becomes 1350 in QUIC datagram mode, while 1280 is left as it is. The mode is
  // read from the carrier, so the answer can change once one is set.
  return QUICDatagramMode() && mtu > kQUICDatagramMTU ? kQUICDatagramMTU : mtu;
}

std::optional<boost::asio::ip::address_v4> Session::ServerIPv4() const {
  return carrier_ ? carrier_->serverIPv4() : std::nullopt;
}

common::Status Session::Close() {
  // The exchange lets only the first call through. A call made before a carrier is set also marks
  // the session closed, and later calls then do nothing.
  if (closed_.exchange(true) || !carrier_) return {};
  if (strand_.running_in_this_thread()) return carrier_->close();
  // Off the strand the close is handed over, so it never races a pending read; the
  // carrier lives until then.
  asio::post(strand_, [c = carrier_] { (void)c->close(); });
  return {};
}

}  // namespace zr
