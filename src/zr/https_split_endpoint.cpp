// src/zr/https_split_endpoint.cpp
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "common/async.h"
#include "common/net.h"
#include "common/system_roots.h"
#include "common/text.h"
#include "zr/hijacked_ranges.h"
#include "zr/https_split_conn.h"
#include "zr/ws_client.h"

namespace zr {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::Status;
using namespace std::chrono;

namespace {

// Turns a node's configuration into a host name with one pinned IPv4 address, then opens verified
// TLS connections to that address. Resolving comes first: a configured dial address is taken as it
// is, otherwise DNS supplies the first usable IPv4. Dialling goes to the pinned address without
// another lookup, while the host name is still what the certificate must match. Each dial builds
// its own TLS context and runs connect, keep-alive, name setup, handshake and protocol check in
// that order, closing the connection when a step that can refuse it fails.
constexpr auto kDialTimeout = seconds(10);
constexpr int kKeepAliveSeconds = 30;
// The wire form is a length byte followed by the name: 8, then the eight characters of http/1.1.
// The array also holds a terminating NUL, so its size is 10 and the list passed to OpenSSL is 9
// bytes long.
constexpr unsigned char kALPN[] = "\x08http/1.1";

class SteadySplitClock final : public SplitClock {
 public:
  SplitTime now() override { return steady_clock::now(); }
  asio::awaitable<void> sleepUntil(SplitTime at) override {
    // The timer runs on the caller's executor. Its error is received in ec and dropped, so an
    // aborted wait ends the sleep early instead of throwing.
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

// A dotted quad as written, or an IPv4-mapped IPv6 address.
std::optional<asio::ip::address_v4> parseIPv4(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const auto addr = common::parseIP(text);
  if (!addr) return std::nullopt;
  return common::ipv4Of(*addr);
}

// Keep-alive probes after 30 s of silence, every 30 s.
void setKeepAlive(tcp::socket& sock) {
  boost::system::error_code ec;
  // Errors are collected in ec and ignored, because a connection without keep-alive still works.
  sock.set_option(asio::socket_base::keep_alive(true), ec);
#ifdef _WIN32
  // The fields are an on switch, the idle time and the interval; both times are in milliseconds,
  // so 30 s becomes 30000.
  tcp_keepalive vals{1, kKeepAliveSeconds * 1000, kKeepAliveSeconds * 1000};
  DWORD ret = 0;
  WSAIoctl(sock.native_handle(), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &ret, nullptr, nullptr);
#else
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ec);
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ec);
#endif
}

ssl::context makeClientContext() {
  ssl::context ctx(ssl::context::tls_client);
  common::useSystemRoots(ctx.native_handle());
  // This makes an untrusted chain fail the handshake, but says nothing about the name. dial adds
  // the expected host to each connection, and both checks are needed.
  ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kALPN, sizeof kALPN - 1);
  return ctx;
}

asio::awaitable<Status> connectTo(tcp::socket& sock, tcp::endpoint to, std::string op) {
  boost::system::error_code ec;
  co_await sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Errorf("{}: connect: {}", op, common::sysMessage(ec));
  co_return Status{};
}

asio::awaitable<Status> handshake(HTTPSplitConn& conn) {
  boost::system::error_code ec;
  co_await conn.stream().async_handshake(ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Status{};
  // Say why a certificate was refused: untrusted, expired, or for another name.
  const long verify = SSL_get_verify_result(conn.stream().native_handle());
  // The verify result is used only when the error itself came from TLS, so a socket error or a
  // cancelled wait keeps its own message.
  if (verify != X509_V_OK && ec.category() == asio::error::get_ssl_category()) {
    co_return common::Errorf("handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  co_return common::ioError(ec, nullptr, "handshake");
}

// err explained when the host resolves only to hijacked ranges (the lookup may block).
asio::awaitable<Error> explained(std::string host, Error err) {
  // The lambda owns both values because it runs on another thread, and it is mutable so that the
  // error can be moved out of it.
  auto explain = [host = std::move(host), e = std::move(err)]() mutable {
    return explainNodeAddress(host, std::move(e));
  };
  Error out = co_await common::offload(std::move(explain));
  co_return out;
}

}  // namespace

SplitClock& steadySplitClock() {
  // Built on first use and kept until the program ends, so a pipe may hold a plain reference to
  // it.
  static SteadySplitClock clock;
  return clock;
}

bool validHTTPSplitHost(std::string_view host) {
  // A name of 253 characters passes and one of 254 does not. The character set leaves out spaces,
  // line breaks and colons, so the host cannot add lines to a request head or carry a port. IP
  // literals are refused because the certificate is matched by name.
  if (host.empty() || host.size() > 253 || common::isIPLiteral(host)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

asio::awaitable<Result<httpsSplitEndpoint>> resolveHTTPSplitEndpoint(SplitTime ctx, int port,
                                                                     Config cfg) {
  httpsSplitEndpoint ep;
  ep.host = wsHostFromConfig(cfg.Host);
  if (!validHTTPSplitHost(ep.host)) co_return Error("HTTPS Split requires a node TLS hostname");
  if (port < 1 || port > 65535) co_return common::Errorf("HTTPS Split invalid port {}", port);
  ep.port = port;
  if (const auto dial = common::trimSpace(cfg.DialAddr); !dial.empty()) {
    const auto v4 = parseIPv4(dial);
    if (!v4) co_return Error("HTTPS Split requires a pinned IPv4 dial address");
    ep.pinnedIP = v4->to_string();
    co_return ep;
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  common::ConnDeadline deadline(ex, [&resolver] { resolver.cancel(); });
  if (ctx != SplitTime{}) deadline.set(ctx);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(ep.host, "0", tcp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Error err = deadline.expired() ? Error(common::ErrTimeout, fmt::format("lookup {}: i/o timeout", ep.host))
                : ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
                    ? common::Errorf("lookup {}: no such host", ep.host)
                    : common::Errorf("lookup {}: {}", ep.host, common::sysMessage(ec));
    Error out = co_await explained(cfg.Host, std::move(err));
    co_return out;
  }
  for (const auto& entry : results) {
    if (const auto v4 = common::ipv4Of(entry.endpoint().address())) {
      ep.pinnedIP = v4->to_string();
      co_return ep;
    }
  }
  co_return common::Errorf("HTTPS Split node {} has no IPv4 address", common::quote(ep.host));
}

asio::awaitable<Result<std::shared_ptr<HTTPSplitConn>>> httpsSplitEndpoint::dial(SplitTime ctx,
                                                                                int dialPort) const {
  // The endpoint is a plain structure that may not have come from the resolver above, so its
  // fields are checked again. The port to dial is the argument, not the endpoint's own port.
  const auto ip = parseIPv4(pinnedIP);
  if (!validHTTPSplitHost(host) || !ip || dialPort < 1 || dialPort > 65535) {
    co_return Error("HTTPS Split endpoint is not pinned to IPv4");
  }
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<HTTPSplitConn>(ex, makeClientContext());
  tcp::socket& sock = conn->stream().next_layer();
  const auto port = static_cast<std::uint16_t>(dialPort);
  const std::string op = "dial tcp4 " + common::joinHostPort(ip->to_string(), port);

  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  Status connected = ec ? common::Errorf("{}: socket: {}", op, common::sysMessage(ec)) : Status{};
  if (connected) {
    // The limit covers the connect alone. The handshake later gets a fresh 10 s, so a dial may
    // take close to 20 s unless ctx ends sooner.
    connected = co_await withDeadline(steadySplitClock(), earlierOf(steady_clock::now() + kDialTimeout, ctx),
                                      connectTo(sock, tcp::endpoint(*ip, port), op), op);
  }
  if (!connected) {
    conn->close();
    Error out = co_await explained(host, std::move(connected).error());
    co_return out;
  }
  setKeepAlive(sock);

  SSL* h = conn->stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both names must be set before the handshake: the first tells the server which certificate to
  // present, the second makes verification compare it with host. Without the second, a trusted
  // certificate for some other name would pass.
  if (SSL_set_tlsext_host_name(h, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    conn->close();
    co_return common::Errorf("HTTPS Split TLS: invalid server name {}", common::quote(host));
  }
  auto shaken = co_await withDeadline(steadySplitClock(), earlierOf(steady_clock::now() + kDialTimeout, ctx),
                                      handshake(*conn), "handshake");
  if (!shaken) {
    conn->close();
    co_return common::Wrap(std::move(shaken).error(), "HTTPS Split TLS: {}");
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(h, &alpn, &alpnLen);
  const std::string_view selected(reinterpret_cast<const char*>(alpn), alpnLen);
  // A server that selects no protocol is accepted and taken to speak HTTP/1.1; a different
  // selection ends the dial.
  if (alpnLen != 0 && selected != "http/1.1") {
    conn->close();
    co_return common::Errorf("HTTPS Split negotiated unexpected ALPN {}", common::quote(selected));
  }
  co_return conn;
}

}  // namespace zr
