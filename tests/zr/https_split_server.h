// tests/zr/https_split_server.h
// A scripted HTTP/1.1 server over TLS (the test CA's certificate) on 127.0.0.1 for the HTTPS
// Split tests: it answers the control POST, keeps the downlink GET open and pushes what the
// test gives it, and acknowledges pipelined POSTs as the test allows, recording every
// request and every acknowledgement in order.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/text.h"
#include "support/test_support.h"

namespace splittest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct Request {
  int conn = 0;  // connection number, from 1
  std::string method;
  std::string path;
  std::string head;  // as received, through the empty line
  common::Bytes body;

  // The first value of a header field, "" when absent.
  std::string field(std::string_view name) const {
    std::string_view rest(head);
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && common::equalFold(line.substr(0, colon), name)) {
        return std::string(common::trimSpace(line.substr(colon + 1)));
      }
    }
    return "";
  }
};

// What the server says. Every function runs on the server's thread.
struct Script {
  // The whole response to the control POST; "" closes the connection instead.
  std::function<std::string(const Request&)> control;
  // The response head to the downlink GET.
  std::string downHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Downlink bytes go out as chunks (else as they are, the body ending at close).
  bool chunkedDown = true;
  // The response to POST n (from 1).
  std::function<std::string(int n)> ack = [](int) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); };
  // Bytes for the downlink body after each POST, before its acknowledgement.
  std::function<common::Bytes(const Request&)> afterPost;
  // Acknowledgements wait for releaseAcks.
  bool holdAcks = false;
  // The ALPN protocol the server selects ("" selects none).
  std::string alpn = "http/1.1";
  // The certificate: certs/<name>.pem and .key ("rogue" is one nobody trusts).
  std::string cert = "server";
};

// What has happened so far.
struct Seen {
  std::vector<Request> requests;
  std::vector<std::string> events;  // "P3": POST 3 arrived; "A3": its acknowledgement sent
  int posts = 0;
  int acks = 0;
  int maxUnacked = 0;
  int accepted = 0;
  int closed = 0;  // connections that ended
  bool downOpen = false;

  std::vector<Request> posted() const {
    std::vector<Request> out;
    for (const auto& r : requests) {
      if (r.method == "POST" && r.path == "/api/v3/sync/updates") out.push_back(r);
    }
    return out;
  }
};

class SplitServer {
 public:
  explicit SplitServer(Script script)
      : script_(std::move(script)),
        ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    const auto certs = testsupport::certsDir();
    ctx_.use_certificate_chain_file((certs / (script_.cert + ".pem")).string());
    ctx_.use_private_key_file((certs / (script_.cert + ".key")).string(), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), &SplitServer::selectALPN, &script_.alpn);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SplitServer() {
    io_.stop();
    thread_.join();
  }
  SplitServer(const SplitServer&) = delete;
  SplitServer& operator=(const SplitServer&) = delete;

  std::uint16_t port() const { return port_; }

  Seen seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until pred holds for what has happened (15 s at most, then false).
  bool waitFor(const std::function<bool(const Seen&)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(15), [&] { return pred(seen_); });
  }

  // Lets n more held acknowledgements go.
  void releaseAcks(int n) {
    asio::post(io_, [this, n] {
      allowance_ += n;
      ackWhatIsAllowed();
    });
  }
  // Bytes of the downlink body (in one chunk when the body is chunked).
  void pushDown(common::Bytes bytes) {
    asio::post(io_, [this, b = std::move(bytes)] { sendDown(b); });
  }
  void closeDown() {
    asio::post(io_, [this] {
      if (auto c = down_.lock()) c->close();
    });
  }

 private:
  struct Conn {
    Conn(tcp::socket s, ssl::context& ctx, int n) : stream(std::move(s), ctx), id(n) {}
    ssl::stream<tcp::socket> stream;
    int id;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closeAfterWrite = false;

    void close() {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
                        unsigned int, void* arg) {
    const auto* want = static_cast<const std::string*>(arg);
    if (want->empty()) return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(want->data());
    *outlen = static_cast<unsigned char>(want->size());
    return SSL_TLSEXT_ERR_OK;
  }

  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(seen_);
    }
    cv_.notify_all();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      int id = 0;
      update([&](Seen& st) { id = ++st.accepted; });
      asio::co_spawn(io_, serve(std::make_shared<Conn>(std::move(s), ctx_, id)), asio::detached);
    }
  }

  void send(const ConnPtr& c, std::string bytes, bool closeAfter = false) {
    c->outbox.push_back(std::move(bytes));
    c->closeAfterWrite = c->closeAfterWrite || closeAfter;
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io_, drain(c), asio::detached);
    }
  }

  asio::awaitable<void> drain(ConnPtr c) {
    while (!c->outbox.empty()) {
      std::string b = std::move(c->outbox.front());
      c->outbox.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(c->stream, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    c->writing = false;
    if (c->closeAfterWrite) c->close();
  }

  void sendDown(const common::Bytes& b) {
    auto c = down_.lock();
    if (!c) return;
    std::string out;
    if (script_.chunkedDown) out = fmt::format("{:x}\r\n", b.size());
    out.append(b.begin(), b.end());
    if (script_.chunkedDown) out += "\r\n";
    send(c, std::move(out));
  }

  void ackWhatIsAllowed() {
    auto c = up_.lock();
    while (c && sentAcks_ < receivedPosts_ && (!script_.holdAcks || sentAcks_ < allowance_)) {
      const int n = ++sentAcks_;
      update([&](Seen& st) {
        st.acks = n;
        st.events.push_back(fmt::format("A{}", n));
      });
      send(c, script_.ack(n));
    }
  }

  void handle(const ConnPtr& c, Request r) {
    update([&](Seen& st) { st.requests.push_back(r); });
    if (r.path == "/api/v3/sync/requests") {
      std::string resp = script_.control ? script_.control(r) : std::string();
      if (resp.empty()) {
        c->close();
        return;
      }
      const bool closeAfter = resp.find("Connection: close") != std::string::npos;
      send(c, std::move(resp), closeAfter);
    } else if (r.path == "/api/v3/sync/changes") {
      down_ = c;
      update([&](Seen& st) { st.downOpen = true; });
      send(c, script_.downHead);
    } else if (r.path == "/api/v3/sync/updates") {
      up_ = c;
      const int n = ++receivedPosts_;
      update([&](Seen& st) {
        st.posts = n;
        st.events.push_back(fmt::format("P{}", n));
        st.maxUnacked = std::max(st.maxUnacked, n - sentAcks_);
      });
      if (script_.afterPost) {
        if (auto b = script_.afterPost(r); !b.empty()) sendDown(b);
      }
      ackWhatIsAllowed();
    } else {
      send(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }

  asio::awaitable<void> serve(ConnPtr c) {
    boost::system::error_code ec;
    co_await c->stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    std::string buf;
    while (!ec) {
      const std::size_t n = co_await asio::async_read_until(c->stream, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Request r;
      r.conn = c->id;
      r.head = buf.substr(0, n);
      buf.erase(0, n);
      const auto sp1 = r.head.find(' ');
      const auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string cl = r.field("Content-Length");
      const std::size_t want = cl.empty() ? 0 : std::stoul(cl);
      if (buf.size() < want) {
        co_await asio::async_read(c->stream, asio::dynamic_buffer(buf), asio::transfer_exactly(want - buf.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      r.body.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want));
      buf.erase(0, want);
      handle(c, std::move(r));
    }
    if (down_.lock() == c) update([](Seen& st) { st.downOpen = false; });
    update([](Seen& st) { ++st.closed; });
  }

  Script script_;
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  // On the server's thread only.
  std::weak_ptr<Conn> down_;
  std::weak_ptr<Conn> up_;
  int receivedPosts_ = 0;
  int sentAcks_ = 0;
  int allowance_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Seen seen_;
};

}  // namespace splittest
