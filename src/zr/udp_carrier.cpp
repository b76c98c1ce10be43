// src/zr/udp_carrier.cpp
#include "zr/udp_carrier.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#endif
#ifdef __linux__
#include "common/datagram_batch.h"
#endif

#include "common/async.h"
#include "common/net.h"
#include "zr/session.h"
#include "zr/superframes.h"

namespace zr {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kReadBufSize = 65535;
// Datagrams taken per receive call. Slots are full-size, but only the pages a datagram
// lands in are ever touched.
constexpr std::size_t kRecvSlots = 32;
constexpr int kSocketBuffer = 4194304;

// Windows reports an ICMP port-unreachable as a reset of the next read; turn that off.
void disableUDPConnReset(udp::socket& sock) {
#ifdef _WIN32
  BOOL off = FALSE;
  DWORD ret = 0;
  // The result is ignored: if the call fails, readPlain still treats a connection reset as
  // transient and reads on.
  WSAIoctl(sock.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr,
           nullptr);
#else
  (void)sock;
#endif
}

// 4 MiB each way. Linux caps the plain option at net.core.[rw]mem_max (about 208 KiB by
// default); a privileged process may go past the cap, so that is tried first.
void setSocketBuffers(udp::socket& sock) {
  boost::system::error_code ec;
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
  using RecvForce = asio::detail::socket_option::integer<SOL_SOCKET, SO_RCVBUFFORCE>;
  using SendForce = asio::detail::socket_option::integer<SOL_SOCKET, SO_SNDBUFFORCE>;
  // Each direction falls back on its own, and a final failure is dropped because the socket still
  // works with smaller buffers.
  sock.set_option(RecvForce(kSocketBuffer), ec);
  if (ec) sock.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
  sock.set_option(SendForce(kSocketBuffer), ec);
  if (ec) sock.set_option(udp::socket::send_buffer_size(kSocketBuffer), ec);
#else
  sock.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
  sock.set_option(udp::socket::send_buffer_size(kSocketBuffer), ec);
#endif
}

class UdpCarrier final : public Carrier {
 public:
  UdpCarrier(Strand strand, std::uint32_t sessionID, udp::socket sock, const udp::endpoint& server)
      : strand_(std::move(strand)),
        sessionID_(sessionID),
        server_(common::ipv4Of(server.address())),
        sock_(std::move(sock)),
        deadline_(sock_.get_executor(), [this] {
          boost::system::error_code ignored;
          sock_.cancel(ignored);
        }),
#ifdef __linux__
        recv_(kRecvSlots, kReadBufSize)
#else
        readBuf_(kReadBufSize)
#endif
  {
  }

  asio::awaitable<common::Status> send(common::ByteView frame) override {
    expectOnStrand(strand_, "udp send");
    boost::system::error_code ec;
    // Cancelling reaches only pending operations, so a deadline that has already passed must be
    // checked before the immediate send below.
    if (deadline_.expired()) co_return common::Error(common::ErrTimeout, "udp write: i/o timeout");
    // The socket is non-blocking, so this either finishes at once, without a copy or a suspension,
    // or reports would_block.
    sock_.send(asio::buffer(frame.data(), frame.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The caller's buffer is only ours until we suspend.
      common::Bytes copy(frame.begin(), frame.end());
      // The copy lives in the coroutine frame, so it outlasts the wait for room in the socket
      // buffer.
      co_await sock_.async_send(asio::buffer(copy), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return common::ioError(ec, &deadline_, "udp write");
    co_return common::Status{};
  }

  asio::awaitable<common::Result<common::ByteView>> readPlain(FrameOpener& opener) override {
    expectOnStrand(strand_, "udp read");
    for (;;) {
      if (deadline_.expired()) co_return common::Error(common::ErrTimeout, "udp read: i/o timeout");
      boost::system::error_code ec;
      common::ByteView datagram;
#ifdef __linux__
      // What the kernel has queued comes in one call; the next reads take it from the batch.
      while (next_ == received_ && !ec) {
        const int n = recv_.receive(sock_.native_handle());
        if (n > 0) {
          next_ = 0;
          received_ = std::size_t(n);
          break;
        }
        if (n < 0) {
          ec = boost::system::error_code(errno, asio::error::get_system_category());
          break;
        }
        co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        const std::size_t i = next_++;
        if (recv_.truncated(i)) continue;  // larger than the buffer
        auto d = recv_.datagram(i);
        datagram = common::ByteView(d.data(), d.size());
      }
#else
      const std::size_t n = co_await sock_.async_receive(
          asio::buffer(readBuf_), asio::redirect_error(asio::use_awaitable, ec));
      datagram = common::ByteView(readBuf_.data(), n);
#endif
      if (ec == asio::error::message_size) continue;
      if (ec && isTransientUDPError(ec)) {
        opener.noteBadUDPFrame(common::Wrap(common::Error(common::sysMessage(ec)), "udp read: {}"));
        continue;
      }
      if (ec) co_return common::ioError(ec, &deadline_, "udp read");

      if (auto plain = openDatagram(superframes_, sessionID_, datagram, opener)) {
        co_return *plain;
      }
    }
  }

  void setDeadline(std::chrono::steady_clock::time_point t) override {
    expectOnStrand(strand_, "udp deadline");
    if (t == std::chrono::steady_clock::time_point{}) deadline_.clear();
    else deadline_.set(t);
  }

  common::Status close() override {
    expectOnStrand(strand_, "udp close");
    boost::system::error_code ec;
    // Pending operations end with an abort error, which is not in the transient list, so a waiting
    // readPlain returns instead of looping.
    sock_.close(ec);
    if (ec) return common::Errorf("udp close: {}", common::sysMessage(ec));
    return {};
  }

  std::optional<asio::ip::address_v4> serverIPv4() const override { return server_; }

 private:
  Strand strand_;
  std::uint32_t sessionID_;
  std::optional<asio::ip::address_v4> server_;
  udp::socket sock_;
  common::ConnDeadline deadline_;
#ifdef __linux__
  common::RecvBatch recv_;
  std::size_t next_ = 0, received_ = 0;
#else
  common::Bytes readBuf_;
#endif
  SuperframeTable superframes_;
};

}  // namespace

// An abort must stay out of this list, or readPlain would carry on after a close.
bool isTransientUDPError(const boost::system::error_code& ec) {
  return ec == asio::error::network_unreachable || ec == asio::error::network_reset ||
         ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::host_unreachable;
}

asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openUDPData(const Session& session,
                                                                      std::string host,
                                                                      std::uint16_t port) {
  udp::resolver resolver(session.executor());
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  // A lookup that succeeds with no addresses is also reported as "no such host".
  if (ec || results.empty()) {
    co_return common::Errorf("lookup {}: {}", host,
                             ec == asio::error::host_not_found || !ec ? "no such host" : common::sysMessage(ec));
  }
  // Only the first address is used. Connecting a UDP socket sends nothing, so success does not
  // show that the server can be reached.
  const udp::endpoint ep = results.begin()->endpoint();
  udp::socket sock(session.executor());
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) {
    co_return common::Errorf("dial udp {}: {}", common::joinHostPort(ep.address().to_string(), ep.port()),
                             common::sysMessage(ec));
  }
  boost::system::error_code ignored;
  setSocketBuffers(sock);
  // send() relies on this: on a blocking socket its direct send could stall the whole strand.
  sock.non_blocking(true, ignored);
  disableUDPConnReset(sock);
  std::shared_ptr<Carrier> carrier = std::make_shared<UdpCarrier>(session.executor(), session.SessionID, std::move(sock), ep);
  co_return carrier;
}

std::optional<common::ByteView> openDatagram(SuperframeTable& superframes, std::uint32_t sessionID,
                                             common::ByteView datagram, FrameOpener& opener) {
  common::ByteView frame = datagram;
  if (isSuperframeFragment(frame)) {
    auto r = superframes.consume(sessionID, frame, std::chrono::steady_clock::now());
    if (!r) {
      opener.noteBadUDPFrame(r.error());
      return std::nullopt;
    }
    // A fragment that was accepted but leaves the frame incomplete is normal, so nothing is noted.
    if (!r->complete) return std::nullopt;
    // This view points into the table and lasts until its next consume; decrypting right away
    // keeps within that.
    frame = superframes.frame();
  }
  auto plain = opener.decrypt(frame);
  if (!plain) {
    opener.noteBadUDPFrame(plain.error());
    return std::nullopt;
  }
  // Counted as bad, so readPlain never hands its caller an empty plaintext.
  if (plain->empty()) {
    opener.noteBadUDPFrame(common::Error("empty frame"));
    return std::nullopt;
  }
  return *plain;
}

}  // namespace zr
