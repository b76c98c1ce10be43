// testnode/ws_listener.cpp
// Built on Beast's server side rather than on our own client code, so that the two ends of
// a WebSocket test do not share a misreading of RFC 6455.
#include "testnode/ws_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <map>

#include "common/async.h"
#include "common/net.h"
#include "testnode/https_split_node.h"

namespace testnode {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using common::Error;
using common::Status;

namespace {

// Spans everything before a stream handler runs: TLS handshake, reading the request, then either
// the WebSocket accept or the whole plain HTTP exchange, including the time its handler takes.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(3);

using WsSocket = websocket::stream<ssl::stream<tcp::socket>>;

// Presents a WebSocket over TLS as a plain byte stream, so a StreamHandler sees neither messages
// nor frames. The deadline callback captures this, so the object must stay where it was built;
// serveConnection keeps it in its coroutine frame.
class WsStream final : public ByteStream {
 public:
  // When the deadline passes, the callback closes the TCP socket underneath, which makes the
  // pending TLS, HTTP or WebSocket operation finish with an error.
  WsStream(tcp::socket sock, ssl::context& ctx)
      : ws_(std::move(sock), ctx), deadline_(ws_.get_executor(), [this] {
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws_).close(ignored);
        }) {
    boost::system::error_code ec;
    // Read up front because a closed socket can no longer name its peer, while error messages
    // still need it. If the lookup fails, remote_ stays empty.
    const auto r = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = common::joinHostPort(r.address().to_string(), r.port());
    // Seen as it is read, whether or not the answer to it can still be written: a client
    // may close the connection right after its close frame. An empty payload has no code.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        emptyClose_ = ws_.reason().code == websocket::close_code::none && ws_.reason().reason.empty();
      }
    });
  }

  WsSocket& ws() { return ws_; }

  // Fills the whole buffer or fails. Asked for 10 bytes when messages of 4 and 8 arrive, it takes
  // 4, then 6, and leaves 2 for the next read. A close part way gives ErrEOF without telling how
  // many bytes were already stored.
  asio::awaitable<Status> readExactly(std::span<std::uint8_t> buf) override {
    std::size_t got = 0;
    while (got < buf.size()) {
      boost::system::error_code ec;
      // read_some hands out the current message's payload and moves on to the next message,
      // so the bytes arrive as a stream whatever the client's message boundaries.
      got += co_await ws_.async_read_some(asio::buffer(buf.data() + got, buf.size() - got),
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) co_return Error(common::ErrEOF);
      if (ec) co_return common::ioError(ec, &deadline_, "read ws " + remote_);
    }
    co_return Status{};
  }

  // Returns what one read delivers, at least one byte on success, so a caller never has to treat a
  // zero count as the end; the end comes as ErrEOF.
  asio::awaitable<common::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) co_return Error(common::ErrEOF);
      if (ec) co_return common::ioError(ec, &deadline_, "read ws " + remote_);
      if (n > 0) co_return n;  // an empty message carries nothing
    }
  }

  asio::awaitable<Status> write(std::span<const std::uint8_t> data) override {
    boost::system::error_code ec;
    // Beast sends text messages by default, and text must be valid UTF-8, which arbitrary bytes
    // are not. Each write call becomes one complete message.
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ioError(ec, &deadline_, "write ws " + remote_);
    co_return Status{};
  }

  asio::awaitable<void> close() override {
    // Once the close handshake is done or the connection has failed, the stream is no longer open
    // and only the socket is left to close. Otherwise the close frame is sent and the client's
    // awaited for at most kCloseTimeout, so a silent client cannot hold the coroutine.
    if (ws_.is_open()) {
      deadline_.setAfter(kCloseTimeout);
      boost::system::error_code ignored;
      co_await ws_.async_close(websocket::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ignored));
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // Drops the connection without a close frame and without waiting; reads and writes in progress
  // end with an error.
  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void setDeadline(std::chrono::steady_clock::time_point at) override { deadline_.set(at); }
  void clearDeadline() { deadline_.clear(); }
  // Stays false when the connection breaks without a close frame, or when the frame carried a code
  // such as 1000.
  bool closedWithEmptyCloseFrame() const override { return emptyClose_; }
  std::string carrier() const override { return "ws"; }
  std::string remote() const override { return remote_; }

 private:
  WsSocket ws_;
  // Declared after ws_ because it is built from that stream's executor, and so it is also
  // destroyed before the socket its callback closes.
  common::ConnDeadline deadline_;
  std::string remote_;
  bool emptyClose_ = false;
};

}  // namespace

// Held by shared_ptr in the listener, the accept loop and each connection, so the TLS context and
// the handlers outlive the WsListener while connections still run.
struct WsListener::State {
  explicit State(asio::any_io_executor ex) : acceptor(std::move(ex)), ctx(ssl::context::tls_server) {}
  tcp::acceptor acceptor;
  ssl::context ctx;
  // std::less<> lets a lookup take the string_view of the request's path without building a
  // std::string.
  std::map<std::string, StreamHandler, std::less<>> routes;
  std::map<std::string, HttpHandler, std::less<>> httpRoutes;
};

namespace {

// Writes to the TLS layer below the WebSocket, since no upgrade has been accepted and the client
// still expects plain HTTP.
asio::awaitable<void> refuse(WsSocket& ws, const http::request<http::string_body>& req,
                             http::status status) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  // Must follow the body, as it derives Content-Length from it: for 404 the body is "Not Found"
  // and a newline, 10 bytes.
  res.prepare_payload();
  boost::system::error_code ignored;
  co_await http::async_write(ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> answerHttp(WsSocket& ws, const std::string& remote, const http::request<http::string_body>& req,
                                 const HttpHandler& handler) {
  HttpCall call;
  call.method = std::string(req.method_string());
  // The full target, query included, although the route was chosen by the path alone.
  call.target = std::string(req.target());
  call.host = std::string(req[http::field::host]);
  call.remote = remote;
  call.body.assign(req.body().begin(), req.body().end());
  const HttpAnswer answer = co_await handler(call);
  if (answer.status == 0) co_return;
  // A status Beast does not know gets a placeholder reason, while the number in the status line
  // stays the handler's own.
  const auto reason = http::obsolete_reason(http::int_to_status(unsigned(answer.status)));
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      answer.status, std::string_view(reason.data(), reason.size()), answer.body.size());
  head.append(answer.body.begin(), answer.body.end());
  boost::system::error_code ignored;
  co_await asio::async_write(ws.next_layer(), asio::buffer(head), asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serveConnection(std::shared_ptr<WsListener::State> st, tcp::socket sock) {
  WsStream stream(std::move(sock), st->ctx);
  auto& ws = stream.ws();
  stream.setDeadline(common::Clock::now() + kHandshakeTimeout);

  boost::system::error_code ec;
  co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(ws.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string_view target = req.target();
  // "/a?x=1" looks up "/a"; without a '?' find gives npos and the whole target is kept.
  target = target.substr(0, target.find('?'));
  if (!websocket::is_upgrade(req)) {
    const auto h = st->httpRoutes.find(target);
    if (h == st->httpRoutes.end()) {
      co_await refuse(ws, req, http::status::not_found);
      co_return;
    }
    co_await answerHttp(ws, stream.remote(), req, h->second);
    co_return;
  }
  const auto route = st->routes.find(target);
  if (route == st->routes.end()) {
    co_await refuse(ws, req, http::status::not_found);
    co_return;
  }
  // A client must wait for 101 before it sends frames; bytes read past the request would
  // be lost here, so such a client is cut off.
  if (buf.size() != 0) co_return;
  // The request has already been read off the stream, so it is handed over here; the accept only
  // checks it and writes the 101.
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // From here the handler sets its own deadlines; the one for the handshake would otherwise cut a
  // long-lived stream.
  stream.clearDeadline();

  const StreamHandler handler = route->second;
  co_await handler(stream);
  co_await stream.close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<WsListener::State> st) {
  for (;;) {
    boost::system::error_code ec;
    // Each connection on a strand of its own: a data stream reads and writes from two
    // coroutines, which must not run at once on a pool of threads.
    tcp::socket sock = co_await st->acceptor.async_accept(asio::make_strand(st->acceptor.get_executor()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in stop() completes the waiting accept with operation_aborted, and the
    // loop ends, releasing its share of the state.
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) continue;
    // Taken before the socket is moved: the order in which the arguments of co_spawn are evaluated
    // is not fixed.
    const auto ex = sock.get_executor();
    asio::co_spawn(ex, serveConnection(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

WsListener::WsListener(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {
  st_->ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  // The HTTPS Split control request offers "http/1.1"; WebSocket clients offer nothing.
  selectHttp11(st_->ctx);
}

WsListener::~WsListener() { stop(); }

// Call before connections arrive, since a TLS stream takes its certificate and key from the
// context when it is created.
Status WsListener::useCertificate(const std::filesystem::path& certFile,
                                  const std::filesystem::path& keyFile) {
  boost::system::error_code ec;
  st_->ctx.use_certificate_chain_file(certFile.string(), ec);
  if (ec) return common::Errorf("tls certificate {}: {}", certFile.string(), ec.message());
  st_->ctx.use_private_key_file(keyFile.string(), ssl::context::pem, ec);
  if (ec) return common::Errorf("tls key {}: {}", keyFile.string(), ec.message());
  return {};
}

// A second handler for the same path replaces the first. The maps are read by connections without
// a lock, hence the need to fill them before start().
void WsListener::route(std::string path, StreamHandler handler) {
  st_->routes[std::move(path)] = std::move(handler);
}

void WsListener::routeHttp(std::string path, HttpHandler handler) {
  st_->httpRoutes[std::move(path)] = std::move(handler);
}

Status WsListener::listen(const tcp::endpoint& at) { return openAcceptor(st_->acceptor, at, "ws"); }

void WsListener::start() {
  asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_), asio::detached);
}

// Only posts the close, so the port may still be bound when this returns. The captured state keeps
// the acceptor alive until then, even from the destructor. Connections already accepted carry on.
void WsListener::stop() {
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
}

// After listening on port 0 this is the port the system picked; without a bound acceptor it is 0.
std::uint16_t WsListener::port() const {
  boost::system::error_code ec;
  const auto ep = st_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace testnode
