// src/zr/control_channel.cpp
#include "zr/control_channel.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "common/async.h"
#include "common/net.h"
#include "zr/control_frame.h"
#include "zr/hijacked_ranges.h"
#include "zr/server_clock.h"
#include "zr/ws_client.h"

namespace zr {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Status;

namespace {

// The ports start at the protocol's values and are atomic because the test hook may store them
// while exchanges on other threads load them.
std::atomic<std::uint16_t> g_tcpPort{kControlTCPPort};
std::atomic<std::uint16_t> g_wsPort{kWSPort};

// The plain TCP carrier with a connection deadline over the whole exchange.
class TcpCarrier {
 public:
  // The timer callback captures this, so a carrier must stay where it was built and not be moved.
  // When the deadline passes, cancelling the socket ends the pending read or write with an error.
  explicit TcpCarrier(asio::ip::tcp::socket sock)
      : sock_(std::move(sock)), deadline_(sock_.get_executor(), [this] {
          boost::system::error_code ignored;
          sock_.cancel(ignored);
        }) {}

  void setDeadline(common::Clock::time_point t) { deadline_.set(t); }

  asio::awaitable<Status> writeAll(common::ByteView data) {
    boost::system::error_code ec;
    co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // After a timeout the code says only that the operation was cancelled, so the deadline is
    // handed along with it.
    if (ec) co_return common::ioError(ec, &deadline_, "write tcp " + endpoints());
    co_return Status{};
  }

  // Succeeds only when buf is completely filled; a short read is always an error.
  asio::awaitable<Status> readFull(std::span<std::uint8_t> buf) {
    boost::system::error_code ec;
    const std::size_t n = co_await asio::async_read(sock_, asio::buffer(buf.data(), buf.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A peer that closes midway, say after 20 of the 34 header bytes, gets its own message. A
      // close before the first byte goes through ioError like other failures.
      if (ec == asio::error::eof && n > 0) co_return Error("unexpected EOF");
      co_return common::ioError(ec, &deadline_, "read tcp " + endpoints());
    }
    co_return Status{};
  }

  asio::awaitable<void> close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
    co_return;
  }

 private:
  std::string endpoints() const {
    // The error-code overloads keep a socket that is already disconnected from throwing while an
    // error message is being built; the text is then just empty.
    boost::system::error_code e1, e2;
    const auto l = sock_.local_endpoint(e1), r = sock_.remote_endpoint(e2);
    if (e1 || e2) return "";
    return common::joinHostPort(l.address().to_string(), l.port()) + "->" +
           common::joinHostPort(r.address().to_string(), r.port());
  }

  // Must stay declared before deadline_, whose initializer takes the executor from this socket.
  asio::ip::tcp::socket sock_;
  common::ConnDeadline deadline_;
};

// The WebSocket carrier: the frame is one binary message, the answer a byte stream.
class WsCarrier {
 public:
  explicit WsCarrier(std::unique_ptr<WsConn> conn) : conn_(std::move(conn)) {}
  void setDeadline(common::Clock::time_point t) { conn_->setDeadline(t); }
  asio::awaitable<Status> writeAll(common::ByteView data) { return conn_->write(data); }
  asio::awaitable<Status> readFull(std::span<std::uint8_t> buf) { return conn_->readFull(buf); }
  asio::awaitable<void> close() { return conn_->close(); }

 private:
  std::unique_ptr<WsConn> conn_;
};

// Works with either carrier, which needs only setDeadline, writeAll and readFull. The arguments
// are references held across suspensions, so the caller must keep them alive until the result is
// there. One deadline spans the write and both reads, so a slow peer cannot restart the clock with
// each step.
template <typename Carrier>
asio::awaitable<Result<ControlResponse>> exchangeOn(Carrier& carrier, const Config& cfg,
                                                    const common::Bytes& frame) {
  carrier.setDeadline(common::Clock::now() + kControlTimeout);
  if (auto st = co_await carrier.writeAll(frame); !st) co_return std::move(st).error();
  std::array<std::uint8_t, kControlHeaderSize> head{};
  if (auto st = co_await carrier.readFull(head); !st) co_return std::move(st).error();
  // The length sits right behind the salt and counts ciphertext and tag together. A value no
  // larger than the tag would leave no plaintext and is refused before more is read. Being 16 bits
  // wide, it also limits the allocation to 65535 bytes.
  const std::size_t n = common::loadBigEndian16(&head[kControlSaltSize]);
  if (n <= common::Aead::kTagSize) co_return Error("aead frame bad length");
  common::Bytes ciphertext(n);
  if (auto st = co_await carrier.readFull(ciphertext); !st) co_return std::move(st).error();
  // The answer has its own salt, and its label differs from the request's, so a request sent back
  // as an answer does not open.
  auto plain = openAeadFrameParts(cfg.Secret, kLabelServerToClient,
                                  common::ByteView(head.data(), kControlSaltSize), ciphertext);
  if (!plain) co_return std::move(plain).error();
  // The JSON is a view into plain, which therefore has to live until decodeControlResponse is
  // done.
  auto json = decodeAeadResponse(*plain);
  if (!json) co_return std::move(json).error();
  co_return decodeControlResponse(*json);
}

}  // namespace

// Both arguments are taken by value because the coroutine suspends and may outlive the caller's
// copies.
asio::awaitable<Result<ControlResponse>> aeadControl(Config cfg, ControlRequest req) {
  // Must come before the request is encoded, since encodeAeadRequest stamps it with the server
  // clock. It is offloaded so that a blocking sync does not stall the executor.
  co_await common::offload([] {
    serverClockEnsureSynced();
    return 0;
  });

  auto plaintext = encodeAeadRequest(encodeControlRequest(req));
  if (!plaintext) co_return std::move(plaintext).error();
  auto frame = sealAeadFrame(cfg.Secret, kLabelClientToServer, *plaintext);
  if (!frame) co_return std::move(frame).error();

  // The frame is already sealed here, so a request that cannot be encoded costs no connection.
  if (normalizeTransportPreference(cfg.TransportPreference) == "ws") {
    // The first host comes from the key, the second is the one to dial; they differ only when
    // DialAddr is set.
    auto conn = co_await dialWS(wsHostFromConfig(cfg.Host), wsHostFromConfig(cfg.DialHost()),
                                std::string(kControlWSPath), kControlTimeout, g_wsPort.load());
    if (!conn) co_return std::move(conn).error();
    WsCarrier carrier(std::move(*conn));
    auto resp = co_await exchangeOn(carrier, cfg, *frame);
    // The result is held until the connection is closed, so a failed exchange closes it too.
    co_await carrier.close();
    co_return resp;
  }

  auto sock = co_await common::dialTCP(cfg.DialHost(), g_tcpPort.load(), kControlTimeout);
  if (!sock) {
    // The lookup behind the explanation may block.
    auto explain = [host = cfg.Host, err = std::move(sock).error()]() mutable {
      return explainNodeAddress(host, std::move(err));
    };
    common::Error explained = co_await common::offload(std::move(explain));
    co_return explained;
  }
  TcpCarrier carrier(std::move(*sock));
  auto resp = co_await exchangeOn(carrier, cfg, *frame);
  co_await carrier.close();
  co_return resp;
}

asio::awaitable<Result<Profile>> FetchProfile(Config cfg) {
  ControlRequest req;
  req.ProtocolVersion = 2;
  req.Action = "profile";
  req.SecretKey = cfg.Secret;
  req.NodeID = cfg.NodeID;
  req.DeviceID = cfg.DeviceID;
  req.ClientVersion = cfg.ClientVersion;
  req.ClientCaps = kBaseClientCaps;
  // The request copies its fields from cfg above, before cfg is moved away here. The secret
  // travels inside the sealed request and also keys the frame.
  auto resp = co_await aeadControl(std::move(cfg), std::move(req));
  if (!resp) co_return std::move(resp).error();
  // Any status but "ok" is a refusal, reported in the node's own words when it sent some.
  if (resp->Status != "ok") {
    co_return Error(resp->Message.empty() ? std::string("profile request rejected") : resp->Message);
  }
  co_return profileFromResponse(*resp);
}

namespace detail {
// An exchange loads its port when it dials, so a change affects later dials and not open
// connections.
void setControlPortsForTesting(std::uint16_t tcpPort, std::uint16_t wsPort) {
  g_tcpPort.store(tcpPort);
  g_wsPort.store(wsPort);
}
std::uint16_t controlTLSPort() { return g_wsPort.load(); }
}  // namespace detail

}  // namespace zr
