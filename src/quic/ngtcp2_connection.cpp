// src/quic/ngtcp2_connection.cpp
//
// The QUIC connection over ngtcp2 and GnuTLS: the only file that includes either. A
// connection's work (packet input, timers, writes) runs on the executor it was made with.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>

#include "common/async.h"
#include "common/random.h"
#include "quic/connection.h"

#ifdef __linux__
#include "common/datagram_batch.h"
#endif

namespace quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using common::Error;
using common::Status;

constexpr std::size_t kPacketBuffer = 1500;
constexpr std::size_t kCIDLength = 18;
// Bytes of a stream's data we hold unacknowledged before write() waits.
constexpr std::size_t kStreamSendQueue = 4194304;
// Datagrams received and not yet read; the oldest go first beyond this.
constexpr std::size_t kDatagramInbox = 8192;
constexpr int kSocketBuffer = 4194304;
// Packets per receive call, and what one wake-up may queue before the batch goes out.
constexpr std::size_t kRecvSlots = 64;
constexpr std::size_t kSendSlots = 256;
constexpr std::size_t kSendSlab = kSendSlots * kPacketBuffer;
// Datagrams packed into one packet at most (small ones: acknowledgements of the tunnel's TCP).
constexpr std::size_t kDatagramsPerPacket = 32;
// QUIC needs TLS 1.3 and forbids its middlebox compatibility mode, hence the single version and
// the last flag.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The library's times are nanoseconds of Clock, the clock the timers use too, so fromTimestamp can
// turn an expiry straight into a timer deadline.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point fromTimestamp(ngtcp2_tstamp ts) {
  // UINT64_MAX means that no expiry is pending. Cast to a signed count it would be -1, a time in
  // the past, and the timer would fire at once.
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

void randomCallback(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)common::randomFill({dest, len});
}

// QUIC's variable-length integers spend two bits on their own length, which leaves 6, 14, 30 or 62
// bits for the value: 63 takes one byte, 64 takes two and 16384 takes four.
std::size_t varintLength(std::uint64_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n < 1073741824) return 4;
  return 8;
}

// The largest payload whose DATAGRAM frame (type, length, payload) fits in room bytes.
std::size_t largestDatagramIn(std::uint64_t room) {
  if (room < 2) return 0;
  // Starts from a one-byte length field and steps down until the real one fits. For room 66, 64
  // bytes would need 1 + 2 + 64 = 67, so the answer is 63. The field has at most eight bytes, so
  // the loop is short even for a huge room.
  std::uint64_t n = room - 2;
  while (n > 0 && 1 + varintLength(n) + n > room) --n;
  return static_cast<std::size_t>(n);
}

// The library's own trace on standard error, for debugging (OSTRELL_QUIC_LOG set).
void logLibrary(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

std::string libraryError(std::string_view what, int rv) {
  return fmt::format("quic: {}: {}", what, ngtcp2_strerror(rv));
}

// Tasks waiting for something on one executor; notify wakes them all.
class Waiters {
 public:
  // True when woken, false when the deadline passed first.
  Task<bool> wait(const asio::any_io_executor& ex, Clock::time_point deadline) {
    // The timer lives in this coroutine's frame and list_ holds a bare pointer to it, so the entry
    // must be erased before the frame ends.
    asio::steady_timer t(ex);
    // A zero deadline means no limit, the convention of the public calls; as an expiry it would
    // already have passed.
    t.expires_at(deadline == Clock::time_point{} ? Clock::time_point::max() : deadline);
    list_.push_back(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    list_.erase(std::find(list_.begin(), list_.end(), &t));
    // Only a cancelled wait counts as woken. A timer that has expired with its completion still
    // queued cannot be cancelled any more, so false may come back even though notify ran; callers
    // must look at the state again either way.
    co_return ec == asio::error::operation_aborted;
  }
  void notify() {
    // cancel queues the completions instead of resuming the waiters inside this loop, so list_
    // does not change while it is walked.
    for (auto* t : list_) t->cancel();
  }

 private:
  std::vector<asio::steady_timer*> list_;
};

// Shared between the StreamImpl the user holds and the connection's stream map. It outlives its
// map entry, so buffered data can still be read after the library has dropped the stream.
struct StreamState {
  std::int64_t id = 0;
  common::Bytes recv;
  // Read position in recv: bytes before it have been given to the user. Both are reset once
  // everything is read, which avoids shifting the buffer after each read.
  std::size_t recvBegin = 0;
  bool finReceived = false;
  bool closed = false;  // reset by the peer or gone from the library
  bool localClosed = false;
  // Our data, from the first unacknowledged byte on, as the chunks write() queued.
  std::deque<std::pair<std::uint64_t, common::Bytes>> chunks;  // stream offset, bytes
  // Stream offsets with acked <= handed <= queued: bytes the peer confirmed, bytes the library
  // took, and bytes write() accepted. The range from handed to queued still has to be written, and
  // the range from acked to queued is what write() limits.
  std::uint64_t queued = 0, handed = 0, acked = 0;
  // finQueued forbids further writes; finSent tells flush that the library has taken the FIN, so
  // the stream no longer counts as having something to send.
  bool finQueued = false, finSent = false;
  Waiters readers, writers;
};

class ConnImpl;

class StreamImpl final : public Stream {
 public:
  // The stream shares ownership of its connection, so the connection object lives at least as long
  // as any stream handle.
  StreamImpl(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  ~StreamImpl() override;
  Task<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override;
  Task<Status> write(common::ByteView data) override;
  void setDeadline(Clock::time_point t) override {
    deadline_ = t;
    // A waiting call sleeps with the deadline it read earlier; waking it makes it loop and sleep
    // again with the new one.
    st_->readers.notify();
    st_->writers.notify();
  }
  void close() override;

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
  Clock::time_point deadline_{};
};

class ServerImpl;

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  using SendFn = std::function<void(const std::uint8_t*, std::size_t)>;

  ConnImpl(asio::any_io_executor ex, const Settings& settings) : ex_(std::move(ex)), settings_(settings), timer_(ex_) {
    // The TLS helpers find the connection through this reference, which configureSession stores in
    // the session. It reads conn_ at the time of the call, because the session is set up before
    // conn_ exists.
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; };
    connRef_.user_data = this;
  }

  ~ConnImpl() override {
    // The connection goes before the session it uses, and the session before its credentials.
    // Credentials lent by a server are left alone, since all its connections share them.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_ && ownCred_) gnutls_certificate_free_credentials(cred_);
  }

  // Client side: a connected socket of our own.
  Status initClient(udp::socket sock, const std::string& serverName) {
    sock_.emplace(std::move(sock));
    boost::system::error_code ec;
    local_ = sock_->local_endpoint(ec);
    if (ec) return common::Errorf("quic: local address: {}", common::sysMessage(ec));
    remote_ = sock_->remote_endpoint(ec);
    if (ec) return common::Errorf("quic: remote address: {}", common::sysMessage(ec));
    sock_->non_blocking(true, ec);
    sock_->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    sock_->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
#ifdef __linux__
    // Packets of one wake-up leave together, runs of equal size as one segmented message.
    out_.emplace(kSendSlots, kSendSlab);
    send_ = [this](const std::uint8_t* p, std::size_t n) {
      std::memcpy(out_->reserve(sock_->native_handle(), n), p, n);
      out_->commitRun(n, {});
    };
    transmit_ = [this] {
      if (!batching_) sendOut();
    };
#else
    send_ = [this](const std::uint8_t* p, std::size_t n) {
      boost::system::error_code e;
      sock_->send(asio::buffer(p, n), 0, e);  // a full buffer drops the packet; QUIC recovers
      ++sendCalls_;
    };
#endif

    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return Error("quic: tls credentials");
    ownCred_ = true;
    if (gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Error("quic: tls session");
    if (auto s = configureSession(); !s) return s;
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error("quic: tls session setup");
    boost::system::error_code notIP;
    (void)asio::ip::make_address(serverName, notIP);
    if (notIP && !serverName.empty())
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, serverName.data(), serverName.size());

    std::array<std::uint8_t, kCIDLength> d{}, s{};
    if (!common::randomFill(d) || !common::randomFill(s)) return Error("quic: no random source");
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, d.data(), d.size());
    ngtcp2_cid_init(&scid, s.data(), s.size());
    ngtcp2_callbacks cb = callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    ngtcp2_settings st = librarySettings();
    ngtcp2_transport_params params = transportParams();
    ngtcp2_path path = currentPath();
    const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                          nullptr, this);
    if (rv != 0) return Error(libraryError("new connection", rv));
    finishSetup();
    return {};
  }

  // Server side: packets go out through the server's socket.
  Status initServer(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote,
                    gnutls_certificate_credentials_t cred, SendFn send, std::function<void()> transmit,
                    std::function<void(common::ByteView)> addCID,
                    const std::array<std::uint8_t, kCIDLength>& scidBytes) {
    local_ = local;
    remote_ = remote;
    send_ = std::move(send);
    transmit_ = std::move(transmit);
    addCID_ = std::move(addCID);
    cred_ = cred;
    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Error("quic: tls session");
    if (auto s = configureSession(); !s) return s;
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error("quic: tls session setup");

    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scidBytes.data(), scidBytes.size());
    ngtcp2_callbacks cb = callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_settings st = librarySettings();
    st.token = hd.token;
    ngtcp2_transport_params params = transportParams();
    params.original_dcid = hd.dcid;
    ngtcp2_path path = currentPath();
    const int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &st, &params, nullptr,
                                          this);
    if (rv != 0) return Error(libraryError("new connection", rv));
    finishSetup();
    return {};
  }

  // Kept apart from construction because shared_from_this needs an existing owner. Each loop holds
  // a shared pointer, so the object stays alive until finish makes the loops end. The flush sends
  // a client's first handshake packet and arms the timer.
  void start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, timerLoop(self), asio::detached);
    if (sock_) asio::co_spawn(ex_, readLoop(self), asio::detached);
    flush();
  }

  // Handshake done, or the connection's end, or the deadline.
  Task<Status> awaitHandshake(Clock::time_point deadline) {
    auto self = shared_from_this();
    while (!handshakeDone_) {
      if (closedErr_) co_return *closedErr_;
      // The handshake may complete just as the deadline passes, so the flag is tested again before
      // the connection is given up.
      if (!co_await handshakeWaiters_.wait(ex_, deadline) && !handshakeDone_) {
        close(0, "handshake timeout");
        co_return Error(common::ErrTimeout, "quic: handshake did not complete in time");
      }
    }
    co_return Status{};
  }

  // Server: one packet from the listener's socket.
  void input(const std::uint8_t* data, std::size_t n) {
    // A server connection stays in the routing table until the posted forget runs, so packets can
    // still arrive after its end.
    if (closedErr_) return;
    feed(data, n);
  }

  void setOnHandshake(std::function<void()> f) { onHandshake_ = std::move(f); }
  // Must be set before start(), since even the first packet can end the connection.
  void setOnClosed(std::function<void()> f) { onClosed_ = std::move(f); }
  const std::vector<common::Bytes>& cids() const { return cids_; }

  // Connection
  const asio::any_io_executor& executor() const override { return ex_; }
  udp::endpoint remoteEndpoint() const override { return remote_; }

  bool datagramsNegotiated() const override {
    if (!settings_.datagrams || !conn_) return false;
    // The peer's parameters are null until the handshake has delivered them, and until then
    // datagrams count as not negotiated.
    const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
    return p && p->max_datagram_frame_size > 0;
  }

  PeerParams peerParams() const override {
    PeerParams out;
    const auto* p = conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
    if (!p) return out;
    out.initialMaxData = p->initial_max_data;
    out.initialMaxStreamDataBidiLocal = p->initial_max_stream_data_bidi_local;
    out.initialMaxStreamDataBidiRemote = p->initial_max_stream_data_bidi_remote;
    out.initialMaxStreamsBidi = p->initial_max_streams_bidi;
    out.maxIdleTimeout = std::chrono::nanoseconds(p->max_idle_timeout);
    out.maxUDPPayloadSize = p->max_udp_payload_size;
    out.maxDatagramFrameSize = p->max_datagram_frame_size;
    return out;
  }

  std::string alpn() const override {
    gnutls_datum_t d{};
    if (!session_ || gnutls_alpn_get_selected_protocol(session_, &d) != 0) return {};
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
  }

  std::size_t maxDatagramPayload() const override {
    if (!datagramsNegotiated()) return 0;
    const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
    const std::size_t byFrame = largestDatagramIn(p->max_datagram_frame_size);
    // A 1-RTT packet: first byte, the peer's connection ID, up to 4 bytes of packet
    // number and the AEAD tag.
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // For a path of 1200 bytes and an 18-byte ID the overhead is 39, which leaves 1161 for the
    // frame. Type and a two-byte length take three of them, so 1158 bytes of payload fit.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16;
    const std::size_t byPacket = path > overhead ? largestDatagramIn(path - overhead) : 0;
    return std::min(byFrame, byPacket);
  }

  Task<Status> sendDatagram(common::ByteView data) override {
    auto r = co_await sendDatagrams(std::span<const common::ByteView>(&data, 1));
    co_return r.status;
  }

  Task<DatagramsSent> sendDatagrams(std::span<const common::ByteView> data) override {
    auto self = shared_from_this();
    DatagramsSent out;
    while (out.sent < data.size()) {
      if (closedErr_) {
        out.status = *closedErr_;
        break;
      }
      if (!datagramsNegotiated()) {
        out.status = Error(ErrNoDatagrams);
        break;
      }
      const std::size_t most = maxDatagramPayload();
      if (data[out.sent].size() > most) {
        out.status = tooLarge(data[out.sent].size(), most);
        break;
      }
      if (governor_) {
        if (!governor_->canSend(govInFlight_)) {
          transmit();
          co_await sendWaiters_.wait(ex_, Clock::time_point::max());
          continue;
        }
        const std::int64_t now = governor_->nowNs();
        const std::int64_t at = governor_->timeUntilSend(govInFlight_);
        if (at > now) {
          transmit();
          co_await sendWaiters_.wait(ex_, Clock::now() + std::chrono::nanoseconds(at - now));
          continue;
        }
      }
      // One packet with as many of the next datagrams as fit. Between a "write more" and
      // the packet's completion nothing else may touch the connection, so no waiting here.
      std::array<std::uint8_t, kPacketBuffer> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_tstamp ts = timestamp();
      const std::uint64_t firstID = nextDatagramID_;
      std::size_t inPacket = 0;
      ngtcp2_ssize n = 0;
      for (;;) {
        const std::size_t i = out.sent + inPacket;
        const bool more = i + 1 < data.size() && data[i + 1].size() <= most && inPacket + 1 < kDatagramsPerPacket;
        int accepted = 0;
        ngtcp2_vec v{const_cast<std::uint8_t*>(data[i].data()), data[i].size()};
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                        more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0, nextDatagramID_, &v, 1, ts);
        if (accepted) {
          ++nextDatagramID_;
          ++datagramsSent_;
          ++inPacket;
        }
        if (n != NGTCP2_ERR_WRITE_MORE) break;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT && inPacket == 0) {
        out.status = tooLarge(data[out.sent].size(), most);
        break;
      }
      if (n < 0) {
        fail(static_cast<int>(n), "write datagram");
        out.status = *closedErr_;
        break;
      }
      if (n == 0) {
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        if (cs.bytes_in_flight >= cs.cwnd) {
          // The library's own window is full: wait for acknowledgements.
          transmit();
          co_await sendWaiters_.wait(ex_, Clock::now() + std::chrono::milliseconds(50));
          continue;
        }
        // Nothing written with room in the window: the frame does not fit a packet.
        out.status = tooLarge(data[out.sent].size(), std::min(most, data[out.sent].size() - 1));
        break;
      }
      sendPacket(buf.data(), static_cast<std::size_t>(n));
      if (inPacket == 0) continue;  // a packet of acknowledgements went first
      out.sent += inPacket;
      if (governor_) {
        // The packet is acknowledged or lost as one: its first datagram stands for it.
        governor_->onPacketSent(governor_->nowNs(), govInFlight_, static_cast<std::int64_t>(firstID), n);
        govSent_.emplace(firstID, n);
        govInFlight_ += n;
      }
    }
    rearm();
    transmit();
    co_return out;
  }

  Task<common::Result<common::Bytes>> receiveDatagram(Clock::time_point deadline) override {
    auto self = shared_from_this();
    for (;;) {
      // The inbox is tested before the end of the connection and before the deadline, so datagrams
      // that already arrived are still delivered after either.
      if (!inbox_.empty()) {
        common::Bytes d = std::move(inbox_.front());
        inbox_.pop_front();
        co_return d;
      }
      if (closedErr_) co_return *closedErr_;
      if (deadline != Clock::time_point{} && Clock::now() >= deadline)
        co_return Error(common::ErrTimeout, "quic: receive datagram: i/o timeout");
      co_await inboxWaiters_.wait(ex_, deadline);
    }
  }

  Task<common::Result<std::shared_ptr<Stream>>> openStream(Clock::time_point deadline) override {
    auto self = shared_from_this();
    for (;;) {
      if (closedErr_) co_return *closedErr_;
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = std::make_shared<StreamState>();
        st->id = id;
        streams_[id] = st;
        co_return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(self, st));
      }
      // Blocked means that the peer's stream limit is used up. That passes when the peer raises
      // it, and extend_max_local_streams_bidi then wakes this wait; other errors are returned at
      // once.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error(libraryError("open stream", rv));
      if (deadline != Clock::time_point{} && Clock::now() >= deadline)
        co_return Error(common::ErrTimeout, "quic: open stream: the peer allows no stream in time");
      co_await streamWaiters_.wait(ex_, deadline);
    }
  }

  Task<common::Result<std::shared_ptr<Stream>>> acceptStream() override {
    auto self = shared_from_this();
    for (;;) {
      // Streams the peer opened before the connection ended are still handed out. streamWaiters_
      // also serves openStream, so a wake may be meant for the other side and the loop looks
      // again.
      if (!accepted_.empty()) {
        auto st = accepted_.front();
        accepted_.pop_front();
        co_return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(self, st));
      }
      if (closedErr_) co_return *closedErr_;
      co_await streamWaiters_.wait(ex_, Clock::time_point{});
    }
  }

  void close(std::uint64_t code, std::string_view reason) override {
    if (closedErr_ || !conn_) return;
    // In the closing or draining period the close has already been exchanged, so no further packet
    // is built.
    if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      sendClose(ccerr);
    }
    // Must follow sendClose: finish closes a client's socket, after which nothing could go out.
    finish(Error(common::ErrClosed, "quic: connection closed"));
  }

  const Error* closedBy() const override { return closedErr_.get(); }

  Stats stats() const override {
    Stats s;
    if (conn_) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(conn_, &cs);
      s.minRTT = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
      s.smoothedRTT = std::chrono::nanoseconds(cs.smoothed_rtt);
      s.libraryWindow = cs.cwnd;
      s.libraryBytesInFlight = cs.bytes_in_flight;
      s.pathMaxUDPPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    }
    if (governor_) {
      s.governorWindow = governor_->congestionWindow();
      s.governorBytesInFlight = govInFlight_;
      s.governorPacingRate = governor_->pacingRate();
    }
    s.datagramsSent = datagramsSent_;
    s.datagramsAcked = datagramsAcked_;
    s.datagramsLost = datagramsLost_;
    s.datagramsReceived = datagramsReceived_;
    s.packetsSent = packetsSent_;
    s.packetsReceived = packetsReceived_;
    s.sendCalls = sendCalls_;
#ifdef __linux__
    if (out_) s.sendCalls += out_->sendCalls();
#endif
    s.receiveCalls = receiveCalls_;
    return s;
  }

  // Streams' side.
  void streamConsumed(StreamState& st, std::size_t n) {
    if (!conn_ || closedErr_) return;
    if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    // Given back for a closed stream too: its bytes were counted against the whole connection, and
    // keeping them would shrink the window for the other streams for good.
    ngtcp2_conn_extend_max_offset(conn_, n);
    // Lets the library send the raised limits now, as the peer may be stalled on them.
    flush();
  }
  void streamWritten() { flush(); }
  // Only marks the end; flush sends the FIN after the data still queued.
  void streamFinished(StreamState& st) {
    st.localClosed = true;
    if (!st.finQueued) {
      st.finQueued = true;
      flush();
    }
  }
  // For a stream whose handle went away without close(): our side ends with a FIN behind the
  // queued data, and the peer is asked to stop sending, since nobody will read the rest.
  void streamDropped(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (conn_ && !closedErr_ && !it->second->closed) {
      if (!it->second->finQueued) {
        it->second->finQueued = true;
        flush();
      }
      ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
      flush();
    }
  }
  const Error* closedError() const { return closedErr_.get(); }

 private:
  Status configureSession() {
    if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return Error("quic: tls priorities");
    // The ngtcp2 helpers expect exactly this pointer type in the session and reach the connection
    // through it.
    gnutls_session_set_ptr(session_, &connRef_);
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return Error("quic: tls credentials");
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings_.alpn.data()),
                        static_cast<unsigned>(settings_.alpn.size())};
    // Mandatory: the handshake fails when the peers share no protocol, instead of going on without
    // one.
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    return {};
  }

  // The callbacks run inside the library's read, write and timer calls. They only record what
  // happened and wake waiters, and leave sending to the flush that follows.
  ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = randomCallback;
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                                  void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      common::Bytes b(len);
      if (!common::randomFill(b) || !common::randomFill({token, NGTCP2_STATELESS_RESET_TOKENLEN}))
        return NGTCP2_ERR_CALLBACK_FAILURE;
      ngtcp2_cid_init(cid, b.data(), b.size());
      // The server must know the ID before the peer can use it, or packets addressed to it would
      // find no connection. A client has no table and leaves addCID_ empty.
      if (c->addCID_) c->addCID_(b);
      c->cids_.push_back(std::move(b));
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      c->handshakeDone_ = true;
      c->handshakeWaiters_.notify();
      if (c->onHandshake_) c->onHandshake_();
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                          void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      // Datagrams are unreliable anyway, so a slow reader loses the oldest and keeps the fresh
      // ones, and memory stays bounded by count.
      if (c->inbox_.size() >= kDatagramInbox) c->inbox_.pop_front();
      c->inbox_.emplace_back(data, data + len);
      ++c->datagramsReceived_;
      c->inboxWaiters_.notify();
      return 0;
    };
    cb.ack_datagram = [](ngtcp2_conn*, std::uint64_t id, void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      ++c->datagramsAcked_;
      auto it = c->govSent_.find(id);
      // Entries exist only for datagrams sent under a governor, so governor_ is set whenever one
      // is found. The event is collected here and passed on after the library call returns.
      if (it != c->govSent_.end()) {
        c->eventAcked_.push_back({static_cast<std::int64_t>(id), it->second, c->governor_->nowNs()});
        c->govSent_.erase(it);
      }
      return 0;
    };
    cb.lost_datagram = [](ngtcp2_conn*, std::uint64_t id, void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      // Lost datagrams are counted and reported to the governor, but not sent again.
      ++c->datagramsLost_;
      auto it = c->govSent_.find(id);
      if (it != c->govSent_.end()) {
        c->eventLost_.push_back({static_cast<std::int64_t>(id), it->second});
        c->govSent_.erase(it);
      }
      return 0;
    };
    // Called for streams the peer opens; our own are entered into the map by openStream.
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      auto st = std::make_shared<StreamState>();
      st->id = id;
      c->streams_[id] = st;
      c->accepted_.push_back(st);
      c->streamWaiters_.notify();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      auto it = c->streams_.find(id);
      if (it == c->streams_.end()) return 0;
      auto& st = *it->second;
      // Everything so far was read, so the buffer can start over without moving bytes. Unread data
      // stays in front of the new bytes.
      if (st.recvBegin > 0 && st.recvBegin == st.recv.size()) {
        st.recv.clear();
        st.recvBegin = 0;
      }
      st.recv.insert(st.recv.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.finReceived = true;
      st.readers.notify();
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                     void* user, void*) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      auto it = c->streams_.find(id);
      if (it == c->streams_.end()) return 0;
      auto& st = *it->second;
      st.acked = std::max(st.acked, offset + len);
      // The library keeps pointers into the chunks for retransmission, so a chunk is freed only
      // when all of it is acknowledged. With chunks 0..99 and 100..299 and acked at 150, the first
      // goes and the second stays whole.
      while (!st.chunks.empty() && st.chunks.front().first + st.chunks.front().second.size() <= st.acked)
        st.chunks.pop_front();
      st.writers.notify();
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      auto it = c->streams_.find(id);
      if (it == c->streams_.end()) return 0;
      // Set before the entry goes: the user's handle still shares this state, and the flag keeps
      // it from using an ID the library no longer knows.
      it->second->closed = true;
      it->second->readers.notify();
      it->second->writers.notify();
      c->streams_.erase(it);
      return 0;
    };
    // The entry stays in the map after a reset; stream_close removes it.
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) -> int {
      auto* c = static_cast<ConnImpl*>(user);
      auto it = c->streams_.find(id);
      if (it != c->streams_.end()) {
        it->second->closed = true;
        it->second->readers.notify();
        it->second->writers.notify();
      }
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) -> int {
      static_cast<ConnImpl*>(user)->streamWaiters_.notify();
      return 0;
    };
    return cb;
  }

  ngtcp2_settings librarySettings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    // Has to come from the clock used in all later calls, since the library compares the times.
    s.initial_ts = timestamp();
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.max_tx_udp_payload_size = settings_.maxUDPPayload;
    s.handshake_timeout = static_cast<ngtcp2_duration>(settings_.handshakeTimeout.count());
    s.max_window = settings_.maxConnectionReceiveWindow;
    s.max_stream_window = settings_.maxStreamReceiveWindow;
    // An acknowledgement for every eighth packet (or after the delay) rather than every
    // second: a quarter of the acknowledgement packets at full speed.
    s.ack_thresh = 8;
    if (std::getenv("OSTRELL_QUIC_LOG")) s.log_printf = logLibrary;
    return s;
  }

  ngtcp2_transport_params transportParams() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = settings_.initialStreamReceiveWindow;
    p.initial_max_stream_data_bidi_remote = settings_.initialStreamReceiveWindow;
    p.initial_max_stream_data_uni = settings_.initialStreamReceiveWindow;
    p.initial_max_data = settings_.initialConnectionReceiveWindow;
    p.initial_max_streams_bidi = settings_.peerBidiStreams;
    p.initial_max_streams_uni = settings_.peerUniStreams;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.maxIdleTimeout.count());
    // A limit of 0 tells the peer that we accept no datagrams.
    p.max_datagram_frame_size = settings_.datagrams ? settings_.maxDatagramFrameSize : 0;
    return p;
  }

  // The result points into local_ and remote_ and does not copy them, so it is valid only while
  // this object lives. Every packet is presented on this one path.
  ngtcp2_path currentPath() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    return p;
  }

  void finishSetup() {
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(settings_.keepAlive.count()));
    if (settings_.governor) {
      // 1280 for a UDP remote address; the transport never runs over anything else here.
      governor_ = settings_.governor(1280);
      // The size the governor was last told; deliverCongestionEvent raises it as path discovery
      // finds larger packets to pass.
      govDatagramSize_ = 1280;
    }
    // Collects the IDs the library already uses, so that dispatch can register them; later ones
    // arrive through get_new_connection_id.
    const std::size_t n = ngtcp2_conn_get_num_scid(conn_);
    std::vector<ngtcp2_cid> ids(n);
    ngtcp2_conn_get_scid(conn_, ids.data());
    for (const auto& c : ids) cids_.emplace_back(c.data, c.data + c.datalen);
  }

  Error tooLarge(std::size_t size, std::size_t most) const {
    return Error(ErrDatagramTooLarge,
                 fmt::format("quic: datagram too large: {} bytes, at most {} accepted", size, most));
  }

  void sendPacket(const std::uint8_t* p, std::size_t n) {
    ++packetsSent_;
    send_(p, n);
  }

  // Hands what this wake-up queued to the socket (the owner may hold it for a batch).
  void transmit() {
    if (transmit_) transmit_();
  }

#ifdef __linux__
  void sendOut() {
    if (!out_ || out_->empty()) return;
    out_->flush(sock_ ? sock_->native_handle() : -1);
  }
#endif

  void sendClose(const ngtcp2_connection_close_error& ccerr) {
    std::array<std::uint8_t, kPacketBuffer> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, timestamp());
    if (n > 0) sendPacket(buf.data(), static_cast<std::size_t>(n));
  }

  // A library failure: tell the peer when we still can, then end.
  void fail(int rv, std::string_view what) {
    if (closedErr_) return;
    // With these codes the peer has already closed, we are closing, or the connection timed out or
    // is to be dropped silently, so no close packet is sent.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING && rv != NGTCP2_ERR_DROP_CONN &&
        rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      sendClose(ccerr);
    }
    // The peer's own code and reason go into the error. A close with code 0 and reason "server
    // closed" reads "quic: connection closed by the peer (code 0: server closed)".
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      finish(Error(common::ErrClosed, fmt::format("quic: connection closed by the peer (code {}{}{})",
                                                  ccerr.error_code, reason.empty() ? "" : ": ", reason)));
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(Error(common::ErrTimeout, "quic: connection idle timeout"));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(Error(common::ErrTimeout, "quic: handshake timeout"));
      return;
    }
    finish(Error(common::ErrClosed, libraryError(what, rv)));
  }

  void finish(Error why) {
    if (closedErr_) return;
    closedErr_ = std::make_shared<const Error>(std::move(why));
    boost::system::error_code ec;
#ifdef __linux__
    sendOut();  // a closing packet may still be queued
#endif
    transmit();
    if (sock_) sock_->close(ec);
    timer_.cancel();
    handshakeWaiters_.notify();
    inboxWaiters_.notify();
    sendWaiters_.notify();
    streamWaiters_.notify();
    for (auto& [id, st] : streams_) {
      st->readers.notify();
      st->writers.notify();
    }
    if (onClosed_) onClosed_();
  }

  void feed(const std::uint8_t* data, std::size_t n) {
    ++packetsReceived_;
    // The bytes in flight before this packet's acknowledgements come off; the governor is given
    // this earlier value.
    const std::int64_t prior = govInFlight_;
    ngtcp2_path path = currentPath();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, timestamp());
    // Comes before the error check, so that what the packet acknowledged is counted even if the
    // packet ends the connection, and before the waiters wake, so that they see the freed window.
    deliverCongestionEvent(prior);
    // Acknowledgements may have opened the library's window for waiting datagrams.
    sendWaiters_.notify();
    if (rv != 0) {
      fail(rv, "read packet");
      return;
    }
    flush();
  }

  void deliverCongestionEvent(std::int64_t prior) {
    if (!governor_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // Stored before the event below, because the governor's sender may ask for it while it handles
    // the event.
    if (cs.min_rtt != UINT64_MAX) governor_->setMinRTT(static_cast<std::int64_t>(cs.min_rtt));
    const auto path = static_cast<std::int64_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    // Only growth is passed on. This and the RTT are updated even when nothing was acknowledged or
    // lost.
    if (path > govDatagramSize_) {
      governor_->setMaxDatagramSize(path);
      govDatagramSize_ = path;
    }
    if (eventAcked_.empty() && eventLost_.empty()) return;
    // All acknowledged and lost bytes leave the sum before the governor hears of them as one
    // event, with prior as the value before.
    for (const auto& a : eventAcked_) govInFlight_ -= a.bytes;
    for (const auto& l : eventLost_) govInFlight_ -= l.bytes;
    governor_->onCongestionEvent(prior, governor_->nowNs(), eventAcked_, eventLost_);
    eventAcked_.clear();
    eventLost_.clear();
  }

  // Writes what the library has to send: stream data, then acknowledgements and control.
  void flush() {
    if (closedErr_ || !conn_) return;
    std::array<std::uint8_t, kPacketBuffer> buf;
    std::vector<ngtcp2_vec> vecs;
    std::vector<std::int64_t> blocked;
    for (int guard = 0; guard < 4096; ++guard) {
      StreamState* st = nullptr;
      for (auto& [id, s] : streams_) {
        const bool hasData = s->handed < s->queued || (s->finQueued && !s->finSent);
        if (hasData && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
          st = s.get();
          break;
        }
      }
      vecs.clear();
      std::uint32_t flags = 0;
      std::int64_t sid = -1;
      if (st) {
        sid = st->id;
        for (auto& [off, bytes] : st->chunks) {
          const std::uint64_t end = off + bytes.size();
          if (end <= st->handed) continue;
          const std::size_t skip = st->handed > off ? static_cast<std::size_t>(st->handed - off) : 0;
          vecs.push_back({bytes.data() + skip, bytes.size() - skip});
          if (vecs.size() == 16) break;
        }
        if (st->finQueued && vecs.size() < 16) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize written = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                                       flags, sid, vecs.data(), vecs.size(), timestamp());
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.push_back(sid);
          continue;
        }
        fail(static_cast<int>(n), "write packet");
        return;
      }
      if (st && written >= 0) {
        st->handed += static_cast<std::uint64_t>(written);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->handed == st->queued) {
          // The library took the FIN with the last byte only when it took every byte.
          std::uint64_t total = 0;
          for (auto& v : vecs) total += v.len;
          if (static_cast<std::uint64_t>(written) == total) st->finSent = true;
        }
      }
      if (n == 0) {
        if (st) {
          blocked.push_back(sid);
          continue;
        }
        break;
      }
      sendPacket(buf.data(), static_cast<std::size_t>(n));
    }
    rearm();
    transmit();
  }

  // Moves the timer earlier when the library's next expiry is; a later one waits for the
  // timer to fire (the library does nothing before its time), which spares re-arming the
  // timer after every packet.
  void rearm() {
    if (closedErr_ || !conn_) return;
    const Clock::time_point at = fromTimestamp(ngtcp2_conn_get_expiry(conn_));
    if (at < expiry_) {
      expiry_ = at;
      timer_.expires_at(at);  // wakes timerLoop, which waits again for the new time
    }
  }

  Task<void> timerLoop(std::shared_ptr<ConnImpl> /*keepAlive*/) {
    while (!closedErr_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closedErr_) break;
      // The wait ends both on expiry and when rearm moves the timer, and the clock tells the two
      // apart.
      if (Clock::now() < timer_.expiry()) continue;  // re-armed
      // Marks that no time is armed, so the rearm inside flush accepts whatever comes next. With
      // the old time left in place, a later expiry would be ignored and the timer would stay
      // silent.
      expiry_ = Clock::time_point::max();
      timer_.expires_at(expiry_);
      const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
      if (rv != 0) {
        fail(rv, "timer");
        break;
      }
      // A timer can declare datagrams lost without any packet arriving, so the governor is served
      // here as in feed.
      const std::int64_t prior = govInFlight_;
      deliverCongestionEvent(prior);
      sendWaiters_.notify();
      flush();  // arms the timer for the library's next expiry
    }
    co_return;
  }

  // A read error: true when the loop goes on.
  bool readError(const boost::system::error_code& ec) {
    // Nothing listens there: before the peer has answered at all, the dial ends at once
    // (the automatic fallback moves on); later such reports are not trusted.
    if (ec == asio::error::connection_refused && !handshakeDone_ && packetsReceived_ == 0) {
      finish(Error(common::ErrClosed, fmt::format("quic: read: {}", common::sysMessage(ec))));
      return false;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::message_size) return true;
    finish(Error(common::ErrClosed, fmt::format("quic: read: {}", common::sysMessage(ec))));
    return false;
  }

#ifdef __linux__
  // Everything queued in one call; what feeding it makes the library write goes out after.
  Task<void> readLoop(std::shared_ptr<ConnImpl> /*keepAlive*/) {
    common::RecvBatch batch(kRecvSlots);
    while (!closedErr_) {
      const int n = batch.receive(sock_->native_handle());
      ++receiveCalls_;
      if (n < 0) {
        if (!readError(boost::system::error_code(errno, asio::error::get_system_category()))) break;
        continue;
      }
      if (n == 0) {
        boost::system::error_code ec;
        co_await sock_->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (closedErr_) break;
        if (ec && !readError(ec)) break;
        continue;
      }
      batching_ = true;
      for (int i = 0; i < n && !closedErr_; ++i) {
        if (batch.truncated(std::size_t(i))) continue;
        auto d = batch.datagram(std::size_t(i));
        feed(d.data(), d.size());
      }
      batching_ = false;
      sendOut();
    }
    co_return;
  }
#else
  Task<void> readLoop(std::shared_ptr<ConnImpl> /*keepAlive*/) {
    std::vector<std::uint8_t> buf(65536);
    while (!closedErr_) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await sock_->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      ++receiveCalls_;
      if (closedErr_) break;
      if (ec) {
        if (!readError(ec)) break;
        continue;
      }
      feed(buf.data(), n);
      // Whatever else is queued, without a trip through the scheduler per packet.
      for (int more = 0; more < 64 && !closedErr_; ++more) {
        const std::size_t m = sock_->receive(asio::buffer(buf), 0, ec);
        ++receiveCalls_;
        if (ec) break;
        feed(buf.data(), m);
      }
    }
    co_return;
  }
#endif

  asio::any_io_executor ex_;
  Settings settings_;
  asio::steady_timer timer_;
  Clock::time_point expiry_ = Clock::time_point::max();
  std::optional<udp::socket> sock_;
  udp::endpoint local_, remote_;
  SendFn send_;
  std::function<void()> transmit_;
#ifdef __linux__
  std::optional<common::SendBatch> out_;
#endif
  bool batching_ = false;  // feeding a received batch: its answers leave together after it
  std::function<void(common::ByteView)> addCID_;
  std::function<void()> onHandshake_, onClosed_;
  std::vector<common::Bytes> cids_;

  ngtcp2_crypto_conn_ref connRef_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool ownCred_ = false;

  bool handshakeDone_ = false;
  std::shared_ptr<const Error> closedErr_;  // set once when the connection ends
  Waiters handshakeWaiters_, inboxWaiters_, sendWaiters_, streamWaiters_;
  std::deque<common::Bytes> inbox_;
  // Streams the library still knows; stream_close removes them while handles keep their state.
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accepted_;

  std::unique_ptr<DatagramGovernor> governor_;
  std::int64_t govInFlight_ = 0, govDatagramSize_ = 0;
  std::unordered_map<std::uint64_t, std::int64_t> govSent_;
  std::vector<DatagramGovernor::Acked> eventAcked_;
  std::vector<DatagramGovernor::Lost> eventLost_;
  std::uint64_t nextDatagramID_ = 1;
  std::uint64_t datagramsSent_ = 0, datagramsAcked_ = 0, datagramsLost_ = 0, datagramsReceived_ = 0;
  std::uint64_t packetsSent_ = 0, packetsReceived_ = 0;
  std::uint64_t sendCalls_ = 0, receiveCalls_ = 0;
};

// The last owner may let go on any thread: the connection hears of it on its own executor.
StreamImpl::~StreamImpl() {
  if (st_->localClosed) return;
  // The posted function owns both the connection and the state, so they outlast this handle until
  // it has run.
  asio::post(conn_->executor(), [conn = conn_, st = st_] {
    if (!st->localClosed) conn->streamDropped(st->id);
  });
}

Task<common::Result<std::size_t>> StreamImpl::readSome(std::span<std::uint8_t> buf) {
  auto& st = *st_;
  for (;;) {
    const std::size_t avail = st.recv.size() - st.recvBegin;
    if (avail > 0 && !buf.empty()) {
      const std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), st.recv.data() + st.recvBegin, n);
      st.recvBegin += n;
      if (st.recvBegin == st.recv.size()) {
        st.recv.clear();
        st.recvBegin = 0;
      }
      // After the copy, because the credit lets the peer send more, and n bytes of the buffer are
      // free by now.
      conn_->streamConsumed(st, n);
      co_return n;
    }
    // Reached when nothing is buffered, so data that arrived before a FIN, a reset or the
    // connection's end is read first. A FIN outranks the other two and gives a clean end of
    // stream.
    if (st.finReceived) co_return Error(common::ErrEOF);
    if (const Error* e = conn_->closedError()) co_return *e;
    if (st.closed) co_return Error(common::ErrClosed, "quic: stream reset by the peer");
    if (deadline_ != Clock::time_point{} && Clock::now() >= deadline_)
      co_return Error(common::ErrTimeout, "quic: stream read: i/o timeout");
    co_await st.readers.wait(conn_->executor(), deadline_);
  }
}

Task<Status> StreamImpl::write(common::ByteView data) {
  auto& st = *st_;
  if (const Error* e = conn_->closedError()) co_return *e;
  if (st.closed) co_return Error(common::ErrClosed, "quic: stream reset by the peer");
  if (st.finQueued) co_return Error(common::ErrClosed, "quic: stream write after close");
  if (!data.empty()) {
    // Copied because the library refers to these bytes until they are acknowledged, long after the
    // caller's view may be gone.
    st.chunks.emplace_back(st.queued, common::Bytes(data.begin(), data.end()));
    st.queued += data.size();
    conn_->streamWritten();
  }
  // The data is queued before the wait, so a timeout here does not mean that it was not sent.
  // Writing 5242880 bytes to an idle stream returns once 1048576 are acknowledged and 4194304
  // remain.
  while (st.queued - st.acked > kStreamSendQueue) {
    if (const Error* e = conn_->closedError()) co_return *e;
    if (st.closed) co_return Error(common::ErrClosed, "quic: stream reset by the peer");
    if (deadline_ != Clock::time_point{} && Clock::now() >= deadline_)
      co_return Error(common::ErrTimeout, "quic: stream write: i/o timeout");
    co_await st.writers.wait(conn_->executor(), deadline_);
  }
  co_return Status{};
}

void StreamImpl::close() {
  if (st_->localClosed) return;
  conn_->streamFinished(*st_);
  st_->readers.notify();
}

// The listener: one socket, connections by connection ID, all on one strand.
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  // The strand is handed to each connection as its executor, so the server and its connections
  // share state without locks.
  ServerImpl(asio::any_io_executor ex, ServerOptions opts)
      : ex_(asio::make_strand(ex)), opts_(std::move(opts)), sock_(ex_), rng_(opts_.dropSeed) {}
  ~ServerImpl() override {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Status open(const udp::endpoint& at) {
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return Error("quic: tls credentials");
    // Gives a count on success, so only a negative value is an error.
    const int rv = gnutls_certificate_set_x509_key_file(cred_, opts_.certFile.c_str(), opts_.keyFile.c_str(),
                                                        GNUTLS_X509_FMT_PEM);
    if (rv < 0) return common::Errorf("quic: load {}: {}", opts_.certFile, gnutls_strerror(rv));
    boost::system::error_code ec;
    sock_.open(at.protocol(), ec);
    if (!ec) sock_.bind(at, ec);
    if (ec) return common::Errorf("quic: listen {}:{}: {}", at.address().to_string(), at.port(), common::sysMessage(ec));
    sock_.non_blocking(true, ec);
    sock_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    sock_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    // Read back after the bind: when port 0 was asked for, this holds the port the system chose.
    local_ = sock_.local_endpoint(ec);
    return {};
  }

  void start() { asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached); }

  std::uint16_t port() const override { return local_.port(); }
  const asio::any_io_executor& executor() const override { return ex_; }

  Task<common::Result<std::shared_ptr<Connection>>> accept() override {
    auto self = shared_from_this();
    for (;;) {
      // Connections that were ready before the server closed are still handed out.
      if (!ready_.empty()) {
        auto c = ready_.front();
        ready_.pop_front();
        co_return std::shared_ptr<Connection>(c);
      }
      if (closed_) co_return Error(common::ErrClosed, "quic: server closed");
      co_await acceptWaiters_.wait(ex_, Clock::time_point{});
    }
  }

  void setDropShare(double share) override { opts_.dropShare = share; }
  std::uint64_t connectionsAccepted() const override { return accepted_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    for (auto& c : conns_) c->close(0, "server closed");
    conns_.clear();
    byCID_.clear();
    boost::system::error_code ec;
#ifdef __linux__
    out_.flush(sock_.native_handle());
#endif
    sock_.close(ec);
    acceptWaiters_.notify();
  }

 private:
  bool drop() { return opts_.dropShare > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opts_.dropShare; }

#ifdef __linux__
  // Everything queued in one call; the packets its connections answer with go out together
  // after it.
  Task<void> readLoop(std::shared_ptr<ServerImpl> /*keepAlive*/) {
    common::RecvBatch batch(kRecvSlots);
    while (!closed_) {
      const int n = batch.receive(sock_.native_handle());
      if (n < 0) {
        if (errno == ECONNREFUSED || errno == EMSGSIZE) continue;
        break;
      }
      if (n == 0) {
        boost::system::error_code ec;
        co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (closed_ || (ec && ec != asio::error::connection_refused)) break;
        continue;
      }
      batching_ = true;
      for (int i = 0; i < n && !closed_; ++i) {
        if (batch.truncated(std::size_t(i)) || drop()) continue;
        const common::PeerAddress a = batch.from(std::size_t(i));
        udp::endpoint from;
        std::memcpy(from.data(), &a.addr, std::min<std::size_t>(a.len, sizeof a.addr));
        from.resize(a.len);
        auto d = batch.datagram(std::size_t(i));
        dispatch(d.data(), d.size(), from);
      }
      batching_ = false;
      transmit();
    }
    co_return;
  }

  void queue(const std::uint8_t* p, std::size_t n, const udp::endpoint& to) {
    common::PeerAddress a;
    a.len = socklen_t(to.size());
    std::memcpy(&a.addr, to.data(), to.size());
    std::memcpy(out_.reserve(sock_.native_handle(), n), p, n);
    out_.commitRun(n, a);
  }

  void transmit() {
    if (!batching_ && !out_.empty()) out_.flush(sock_.is_open() ? sock_.native_handle() : -1);
  }
#else
  Task<void> readLoop(std::shared_ptr<ServerImpl> /*keepAlive*/) {
    std::vector<std::uint8_t> buf(65536);
    while (!closed_) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) break;
      if (ec == asio::error::connection_refused || ec == asio::error::message_size) continue;
      if (ec) break;
      if (!drop()) dispatch(buf.data(), n, from);
      for (int more = 0; more < 64 && !closed_; ++more) {
        const std::size_t m = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        if (!drop()) dispatch(buf.data(), m, from);
      }
    }
    co_return;
  }

  void queue(const std::uint8_t* p, std::size_t n, const udp::endpoint& to) {
    boost::system::error_code e;
    sock_.send_to(asio::buffer(p, n), to, 0, e);
  }

  void transmit() {}
#endif

  void dispatch(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLength);
    if (rv != 0) return;
    const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = byCID_.find(dcid); it != byCID_.end()) {
      auto c = it->second;  // input may close it and erase the entry
      c->input(data, n);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    std::array<std::uint8_t, kCIDLength> scid{};
    if (!common::randomFill(scid)) return;
    auto c = std::make_shared<ConnImpl>(ex_, opts_.settings);
    std::weak_ptr<ServerImpl> weak = shared_from_this();
    ConnImpl* raw = c.get();
    auto status = c->initServer(
        hd, local_, from, cred_,
        [weak, from](const std::uint8_t* p, std::size_t len) {
          auto s = weak.lock();
          if (!s || s->closed_ || s->drop()) return;
          s->queue(p, len, from);
        },
        [weak] {
          if (auto s = weak.lock()) s->transmit();
        },
        [weak, raw](common::ByteView cid) {
          auto s = weak.lock();
          if (!s) return;
          if (auto conn = s->find(raw)) s->byCID_[std::string(cid.begin(), cid.end())] = conn;
        },
        scid);
    if (!status) return;
    conns_.push_back(c);
    for (const auto& id : c->cids()) byCID_[std::string(id.begin(), id.end())] = c;
    // The client's original destination ID routes its further Initial packets here.
    byCID_[dcid] = c;
    c->setOnHandshake([weak, raw] {
      if (auto s = weak.lock()) {
        if (auto conn = s->find(raw)) {
          ++s->accepted_;
          s->ready_.push_back(conn);
          s->acceptWaiters_.notify();
        }
      }
    });
    c->setOnClosed([weak, raw] {
      if (auto s = weak.lock()) asio::post(s->ex_, [s, raw] { s->forget(raw); });
    });
    c->start();
    c->input(data, n);
  }

  std::shared_ptr<ConnImpl> find(ConnImpl* raw) {
    for (auto& c : conns_)
      if (c.get() == raw) return c;
    return nullptr;
  }

  // One connection has several entries in byCID_, all of which own it. Once they and the list
  // entry are gone, it lives on only through its loops and its users.
  void forget(ConnImpl* raw) {
    std::erase_if(byCID_, [raw](const auto& kv) { return kv.second.get() == raw; });
    std::erase_if(conns_, [raw](const auto& c) { return c.get() == raw; });
  }

  asio::any_io_executor ex_;
  ServerOptions opts_;
  udp::socket sock_;
  udp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::mt19937_64 rng_;
  bool closed_ = false;
#ifdef __linux__
  common::SendBatch out_{kSendSlots, kSendSlab};
#endif
  bool batching_ = false;
  std::vector<std::shared_ptr<ConnImpl>> conns_;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> byCID_;
  // Handshake complete, not yet taken by accept().
  std::deque<std::shared_ptr<ConnImpl>> ready_;
  Waiters acceptWaiters_;
  std::uint64_t accepted_ = 0;
};

}  // namespace

namespace {

// Settings travel to the coroutine behind a pointer, and callers pass a named object: GCC 12
// mishandles class temporaries inside a co_await expression.
Task<common::Result<std::shared_ptr<Connection>>> dialOn(asio::any_io_executor ex, std::string host,
                                                         std::uint16_t port, std::string serverName,
                                                         std::shared_ptr<const Settings> settings,
                                                         Clock::time_point deadline) {
  udp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty())
    co_return common::Errorf("quic: resolve {}: {}", host, ec ? common::sysMessage(ec) : "no address");
  // Only the first resolved address is tried.
  const udp::endpoint remote = results.begin()->endpoint();
  udp::socket sock(ex);
  sock.open(remote.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the peer, so packets from elsewhere are
  // filtered out, and lets the system report a refused port, which readLoop relies on.
  if (!ec) sock.connect(remote, ec);
  if (ec)
    co_return common::Errorf("quic: dial {}:{}: {}", remote.address().to_string(), port, common::sysMessage(ec));
  auto conn = std::make_shared<ConnImpl>(ex, *settings);
  // No loop has started yet, so on failure the connection is simply destroyed on return.
  if (auto s = conn->initClient(std::move(sock), serverName); !s) co_return s.error();
  conn->start();
  if (auto s = co_await conn->awaitHandshake(deadline); !s) co_return s.error();
  co_return std::shared_ptr<Connection>(conn);
}

}  // namespace

// An ordinary function, not a coroutine: settings is copied before it returns, so the caller's
// object need not outlive the call.
Task<common::Result<std::shared_ptr<Connection>>> dial(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                                       std::string serverName, const Settings& settings,
                                                       Clock::time_point deadline) {
  // The handshake runs on the connection's executor whatever the caller's is: the
  // connection's loops start there at once.
  auto task = dialOn(ex, std::move(host), port, std::move(serverName), std::make_shared<const Settings>(settings),
                     deadline);
  return asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

common::Result<std::shared_ptr<Server>> listen(asio::any_io_executor ex, const udp::endpoint& at, ServerOptions opts) {
  auto s = std::make_shared<ServerImpl>(std::move(ex), std::move(opts));
  // The read loop starts only after the socket is bound; on failure the server is destroyed and
  // the error returned.
  if (auto st = s->open(at); !st) return st.error();
  s->start();
  return std::shared_ptr<Server>(s);
}

}  // namespace quic
