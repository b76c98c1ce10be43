// ostrell-ui-bridge: the real App and its dispatcher behind a WebSocket on 127.0.0.1, for
// driving the page from a browser in tests. It serves the page the programs embed, so the
// browser loads exactly the shipped files. Test builds only.
//
// First line on stdout: "ostrell-ui-bridge 127.0.0.1:PORT TOKEN". The page connects to
// ws://127.0.0.1:PORT/bridge offering TOKEN (256 random bits, hex) as its sub-protocol; Host
// and Origin must name 127.0.0.1:PORT exactly (a "localhost" or any other name is refused,
// against DNS rebinding). The shell's own calls (ShellOpenURL, ShellMinimise, ShellQuit) are
// printed as "shell <call> [argument]". The program ends when its standard input closes.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "authority/settings.h"
#include "common/bytes.h"
#include "common/json.h"
#include "common/random.h"
#include "platform.h"
#include "profiledb/store.h"
#include "shell/embedded_ui.h"
#include "zr/server_clock.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr const char* kUsage =
    "usage: ostrell-ui-bridge [--trust HOST]... [--tunnel] [--max-frame BYTES] [--max-connections N]\n"
    "  --trust            a control host the trust check accepts (the simulator's address)\n"
    "  --tunnel           install the TUN adapter for full-tunnel runs (root, in a namespace)\n"
    "  --max-frame        the largest WebSocket message taken (default 4 MiB)\n"
    "  --max-connections  page connections at once (default 4)\n";

// The defaults are the ones kUsage names: 4u << 20 is 4194304 bytes, or 4 MiB. main refuses zero
// for either limit, and a negative connection count, before a Server is built from them.
struct Limits {
  std::size_t maxFrame = 4u << 20;
  int maxConnections = 4;
};

// Server holds shared pointers to sessions and each session holds a Server reference, so one of
// the two has to be declared before it is defined.
class WsSession;

// State shared by the connections, touched on the io_context's thread without a lock once io.run()
// starts. dispatcher stays null until main sets it, and WsSession::read uses it unchecked, so it
// must be set before connections are served. sessions keeps a session alive from its handshake
// until its read loop ends.
struct Server {
  asio::io_context& io;
  std::string hostPort;  // "127.0.0.1:PORT"
  std::string origin;    // "http://127.0.0.1:PORT"
  std::string token;
  Limits limits;
  app::Dispatcher* dispatcher = nullptr;
  std::set<std::shared_ptr<WsSession>> sessions;
};

// One page connection; everything runs on the single thread of the io_context.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(websocket::stream<beast::tcp_stream> ws, Server& s) : ws_(std::move(ws)), s_(s) {}

  // Queues m and starts a writer only if none is running, because a Beast stream takes one
  // async_write at a time. Three calls in a row give one write coroutine that sends three messages
  // in order. There is no lock, so call it on the io_context's thread.
  void send(std::string m) {
    out_.push_back(std::move(m));
    if (writing_) return;
    writing_ = true;
    // The shared pointer keeps the session alive while the writer is suspended, even if serve has
    // already erased it from the set.
    asio::co_spawn(s_.io, write(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> read() {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      // A close by the page, a broken connection and a message over the size limit all end the
      // loop here, and serve then drops the session.
      if (ec) break;
      s_.dispatcher->handle(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the one already handled.
      buf.consume(buf.size());
    }
  }

 private:
  static asio::awaitable<void> write(std::shared_ptr<WsSession> self) {
    while (!self->out_.empty()) {
      beast::error_code ec;
      self->ws_.text(true);
      // The buffer points into the front string, so that string is popped only after the write
      // completes. A send during the wait appends to the deque, which leaves references to its
      // elements valid.
      co_await self->ws_.async_write(asio::buffer(self->out_.front()), asio::redirect_error(asio::use_awaitable, ec));
      self->out_.pop_front();
      if (ec) {
        // After a failed write the rest of the queue could not be delivered in order, so it is
        // dropped.
        self->out_.clear();
        break;
      }
    }
    // Nothing suspends between finding the queue empty and this line, so on one thread no send can
    // slip in between and leave its message without a writer.
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  Server& s_;
  std::deque<std::string> out_;
  bool writing_ = false;
};

// Collects the differences of all bytes in d instead of stopping at the first, so the time taken
// does not tell how much of a guess was right. Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Whether the offered sub-protocols ("a, b") hold the token.
bool offersToken(std::string_view header, std::string_view token) {
  // Every item is compared even after a match, so the time does not depend on where the token
  // stands. For "x, TOKEN" the first pass compares "x", the second trims " TOKEN" and matches. An
  // empty header gives false.
  bool found = false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto item = header.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    found |= constantTimeEqual(item, token);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return found;
}

http::response<http::string_body> plain(const http::request<http::string_body>& req, http::status st,
                                        std::string text) {
  http::response<http::string_body> res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

// Handles one connection until it closes or becomes a WebSocket. Host is checked before anything
// else, for page files as well; an upgrade must then pass path, origin, token and connection
// count, in that order. The coroutine owns the socket, while s must outlive it.
asio::awaitable<void> serve(tcp::socket socket, Server& s) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    // A parser takes a single message, so each request gets a new one. buf lives outside the loop
    // because a read may already have taken in bytes of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(16 * 1024);
    beast::error_code ec;
    // The 30 seconds cover the whole request, and so also the idle time on a kept-alive
    // connection.
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The WebSocket stream brings its own timeouts, and a deadline left on the tcp_stream would
    // cut into them.
    stream.expires_never();
    auto req = parser.release();
    // res is taken by value so that it lives in the coroutine until the write is done.
    auto reply = [&](http::response<http::string_body> res) -> asio::awaitable<void> {
      beast::error_code wec;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
    };
    if (req[http::field::host] != s.hostPort) {
      co_await reply(plain(req, http::status::misdirected_request, "wrong host\n"));
      co_return;
    }
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/bridge") {
        co_await reply(plain(req, http::status::not_found, "not found\n"));
        co_return;
      }
      // A missing Origin reads as an empty string and is refused too.
      if (req[http::field::origin] != s.origin) {
        co_await reply(plain(req, http::status::forbidden, "wrong origin\n"));
        co_return;
      }
      if (!offersToken(req[http::field::sec_websocket_protocol], s.token)) {
        co_await reply(plain(req, http::status::unauthorized, "no valid token\n"));
        co_return;
      }
      if (static_cast<int>(s.sessions.size()) >= s.limits.maxConnections) {
        co_await reply(plain(req, http::status::service_unavailable, "too many connections\n"));
        co_return;
      }
      // From here stream is moved from and reply can no longer be used, so every refusal has to
      // come earlier.
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      ws.read_message_max(s.limits.maxFrame);
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      const std::string token = s.token;
      // A browser that offered sub-protocols drops the connection unless the answer selects one of
      // them. The token is captured by value because the stream keeps the decorator.
      ws.set_option(websocket::stream_base::decorator([token](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, token);
      }));
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto session = std::make_shared<WsSession>(std::move(ws), s);
      // Inserted only after the handshake, so a broadcast never writes to a stream that is not
      // open yet.
      s.sessions.insert(session);
      co_await session->read();
      s.sessions.erase(session);
      co_return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_await reply(plain(req, http::status::method_not_allowed, "method not allowed\n"));
      co_return;
    }
    const shell::UiFile* f = shell::findUiFile(std::string_view(req.target().data(), req.target().size()));
    if (f == nullptr) {
      co_await reply(plain(req, http::status::not_found, "not found\n"));
      continue;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, f->contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    // HEAD gets the same headers with an empty body, which is why the length below is set from the
    // file and not from the body.
    if (req.method() == http::verb::get) res.body().assign(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size());
    res.content_length(f->bytes.size());
    beast::error_code wec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Server& s) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(s.io, serve(std::move(sock), s), asio::detached);
  }
}

void printShell(const std::string& what) {
  std::printf("shell %s\n", what.c_str());
  // Standard output to a pipe is block buffered, so without the flush the parent would not see the
  // line in time.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> trust;
  bool tunnel = false;
  Limits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--tunnel") {
      tunnel = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--trust") trust.push_back(v);
    else if (a == "--max-frame") limits.maxFrame = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--max-connections") limits.maxConnections = std::atoi(v.c_str());
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // strtoull and atoi give 0 for text that is not a number, so "--max-frame abc" ends here with
  // the usage text.
  if (limits.maxFrame == 0 || limits.maxConnections <= 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const char* src = std::getenv("OSTRELL_CLOCK_SOURCE"); src && std::strcmp(src, "none") == 0) {
    zr::setClockSources({});
  }
  auto settings = authority::buildSettings();
  for (auto& h : trust) settings.builtinHosts.push_back(h);
  authority::setSettings(settings);
  if (tunnel) cli::installTunnelAdapter();

  auto token = common::randomBytes(32);
  if (!token) {
    std::fprintf(stderr, "ostrell-ui-bridge: %s\n", token.error().message().c_str());
    return 1;
  }

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  // Port 0 lets the kernel pick a free port, which is read back from the acceptor below, after
  // bind.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) {
    std::fprintf(stderr, "ostrell-ui-bridge: listen: %s\n", ec.message().c_str());
    return 1;
  }
  Server server{io, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "", common::hexEncode(*token),
                limits};
  server.origin = "http://" + server.hostPort;

  std::unique_ptr<profiledb::DB> db;
  // A store that does not open is only reported; the App is then built with a null db.
  if (auto opened = profiledb::Open()) db = std::move(*opened);
  else std::fprintf(stderr, "profile store: %s\n", opened.error().message().c_str());
  app::App::Options options;
  options.ports = cli::desktopPorts();
  app::App application(std::move(db), std::move(options));
  app::Dispatcher dispatcher([&](const std::string& m) {
    // The callback may run on another thread, so the broadcast is posted to the thread that owns
    // the sessions. m is copied because the reference need not outlive the call.
    asio::post(io, [&server, m] {
      for (const auto& s : server.sessions) s->send(m);
    });
  });
  server.dispatcher = &dispatcher;
  app::bindApp(dispatcher, application);
  // The desktop shell's own calls; the window and the system browser are not here.
  auto stringArg = [](const boost::json::array& a) {
    return a.size() == 1 && a[0].is_string() ? std::string(a[0].get_string()) : std::string();
  };
  dispatcher.add("ShellOpenURL", [&](const boost::json::array& a) -> common::Result<std::string> {
    printShell("open-url " + stringArg(a));
    return std::string("null");
  });
  dispatcher.add("ShellMinimise", [](const boost::json::array&) -> common::Result<std::string> {
    printShell("minimise");
    return std::string("null");
  });
  dispatcher.add("ShellQuit", [](const boost::json::array&) -> common::Result<std::string> {
    printShell("quit");
    return std::string("null");
  });
  application.startup(dispatcher.shellContext());

  asio::co_spawn(io, acceptLoop(acceptor, server), asio::detached);
  // The socket is already listening, so a parent that connects on reading this line waits in the
  // backlog until io.run() accepts it.
  std::printf("ostrell-ui-bridge %s %s\n", server.hostPort.c_str(), server.token.c_str());
  std::fflush(stdout);

  // The parent closing our standard input ends the program.
  std::thread stdinWatch([&io] {
    char b[256];
    // Input is read and thrown away; only its end or an error leaves the loop.
    while (std::fread(b, 1, sizeof b, stdin) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  });
  // The pending accept keeps run() busy until the stdin thread posts the stop, which is that
  // thread's last act, so the join below does not block.
  io.run();
  stdinWatch.join();
  application.shutdown();
  dispatcher.drain();
  return 0;
}
