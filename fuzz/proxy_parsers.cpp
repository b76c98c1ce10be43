// What the local proxy reads from a client before it dials: the SOCKS5 greeting and request,
// the SOCKS5 UDP datagram header and the HTTP request head. The whole input is what the
// client sent, read through an in-memory connection in pieces of a size the input picks.
// Besides not crashing, a request that parses must re-encode to exactly the bytes it came
// from, the replies must be the protocol's own, and an HTTP target that is accepted must be
// a CONNECT host:port or an absolute http URL whose origin form cannot break a request line,
// and the body reader after it buffers only a bounded chunk line or trailer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "fuzz_support.h"
#include "proxy/http.h"
#include "proxy/socks.h"
#include "proxy/target.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The client's bytes, handed out at most chunk at a time; what the proxy writes is kept.
class MemConn : public proxy::StreamConn {
 public:
  MemConn(std::span<const std::uint8_t> in, std::size_t chunk) : in_(in), chunk_(chunk) {}
  proxy::Task<proxy::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    if (pos_ == in_.size()) co_return common::Error(common::ErrEOF);
    const std::size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  proxy::Task<proxy::Status> writeAll(std::span<const std::uint8_t> data) override {
    out_.append(data.begin(), data.end());
    co_return proxy::Status{};
  }
  void close() override {}
  std::size_t consumed() const { return pos_; }
  const std::string& written() const { return out_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::string out_;
};

template <typename T>
T runTask(proxy::Task<T> task) {
  static asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  io.restart();
  io.run();
  if (!result) fuzz::fail(__FILE__, __LINE__, "the parser did not finish on a finite input");
  return std::move(*result);
}

bool isDottedIPv4(const std::string& s) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address_v4(s, ec);
  return !ec && a.to_string() == s;
}

std::string portBytes(std::uint16_t port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

void checkSocksRequest(std::span<const std::uint8_t> in, std::size_t chunk) {
  MemConn c(in, chunk);
  const auto req = runTask(proxy::readSocksRequest(c));
  const std::string input(in.begin(), in.end());
  const std::string refused("\x05\x08\x00\x01\0\0\0\0\0\0", 10);
  const std::string chosen("\x05\x00", 2);
  if (!req) {
    const auto& w = c.written();
    if (!(w.empty() || w == std::string("\x05\xff", 2) || w == chosen || w == chosen + refused)) {
      fuzz::fail(__FILE__, __LINE__, "unexpected SOCKS5 bytes written", fuzz::show(w));
    }
    return;
  }
  FUZZ_CHECK(c.written() == chosen);
  // Greeting: version, count, the methods (0x00 among them); then the request.
  FUZZ_CHECK(in.size() >= 2 && in[0] == 5);
  const std::size_t greeting = 2 + in[1];
  FUZZ_CHECK(input.find('\0', 2) < greeting);
  std::string encoded = input.substr(0, greeting);
  encoded += std::string{5, static_cast<char>(req->command), static_cast<char>(in[greeting + 2])};
  if (isDottedIPv4(req->host)) {
    const auto b = asio::ip::make_address_v4(req->host).to_bytes();
    // A name that reads as an address still came as a name.
    if (in[greeting + 3] == 1) {
      encoded += '\x01';
      encoded.append(b.begin(), b.end());
    } else {
      encoded += '\x03';
      encoded += static_cast<char>(req->host.size());
      encoded += req->host;
    }
  } else {
    FUZZ_CHECK(in[greeting + 3] == 3);
    FUZZ_CHECK(req->host.size() <= 255);
    encoded += '\x03';
    encoded += static_cast<char>(req->host.size());
    encoded += req->host;
  }
  encoded += portBytes(req->port);
  if (encoded != input.substr(0, encoded.size())) {
    fuzz::fail(__FILE__, __LINE__, "the request does not re-encode to its bytes", fuzz::show(encoded));
  }
  FUZZ_CHECK(c.consumed() >= encoded.size());
}

void checkSocksUDP(std::span<const std::uint8_t> in) {
  const auto d = proxy::parseSocksUDP(in);
  if (!d) return;
  FUZZ_CHECK(in.size() >= 4 && in[2] == 0);
  FUZZ_CHECK(in[3] == 1 || in[3] == 3);
  FUZZ_CHECK(d->payload.data() + d->payload.size() == in.data() + in.size());
  const auto built = proxy::buildSocksUDP(d->host, d->port, d->payload);
  // The reply header is the request's with RSV zeroed, except that a name which reads as a
  // dotted address is answered as that address.
  const std::string input(in.begin(), in.end());
  std::string want("\0\0\0", 3);
  if (in[3] == 3 && isDottedIPv4(d->host)) {
    const auto b = asio::ip::make_address_v4(d->host).to_bytes();
    want += '\x01';
    want.append(b.begin(), b.end());
    want += input.substr(5 + in[4]);
  } else {
    FUZZ_CHECK(in[3] == 3 || isDottedIPv4(d->host));
    want += input.substr(3);
  }
  if (std::string(built.begin(), built.end()) != want) {
    fuzz::fail(__FILE__, __LINE__, "the reply header does not mirror the datagram", fuzz::show(common::ByteView(built)));
  }
}

bool lineSafe(std::string_view s) {
  return s.find_first_of(std::string_view(" \r\n\t\0", 5)) == std::string_view::npos;
}

void checkHTTPHead(std::span<const std::uint8_t> in, std::size_t chunk) {
  MemConn c(in, chunk);
  boost::beast::flat_buffer fb;
  proxy::requestParser p;
  p.body_limit(boost::none);
  if (!runTask(proxy::readHead<true>(c, fb, p))) return;
  FUZZ_CHECK(c.written().empty());
  auto& req = p.get();
  const std::string target(req.target());
  if (req.method() == http::verb::connect) {
    auto hp = proxy::splitHostPortDefault(target, 443);
    if (hp) FUZZ_CHECK(hp->port >= 1);
  } else {
    auto t = proxy::parseForwardTarget(target);
    if (t) {
      FUZZ_CHECK(common::toLower(target).rfind("http://", 0) == 0);
      FUZZ_CHECK(t->port >= 1);
      FUZZ_CHECK(!t->hostHeader.empty() && lineSafe(t->hostHeader));
      if (t->origin.empty() || t->origin[0] != '/' || !lineSafe(t->origin)) {
        fuzz::fail(__FILE__, __LINE__, "the origin form would break the request line", fuzz::show(t->origin));
      }
    }
  }
  std::vector<std::string> named;
  for (const auto& f : req.base()) {
    if (common::toLower(std::string(f.name_string())) != "connection") continue;
    std::string_view v = f.value();
    for (;;) {
      const auto comma = v.find(',');
      auto n = common::toLower(std::string(common::trimSpace(v.substr(0, comma))));
      if (!n.empty()) named.push_back(n);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  proxy::removeHopHeaders(req.base());
  for (const auto& f : req.base()) {
    const auto name = common::toLower(std::string(f.name_string()));
    FUZZ_CHECK(std::find(named.begin(), named.end(), name) == named.end());
    FUZZ_CHECK(name != "connection" && name != "keep-alive" && name != "te" && name != "trailer" &&
               name != "transfer-encoding" && name != "upgrade");
    FUZZ_CHECK(name.rfind("proxy-", 0) != 0);
  }
  // The body: whatever follows, the buffer holds at most a bounded line or trailer.
  if (req.method() == http::verb::connect) return;
  std::vector<std::uint8_t> out(512);
  for (;;) {
    auto n = runTask(proxy::readBodyPiece<true>(c, fb, p, out));
    if (fb.size() > 64 * 1024 + 4096) {
      fuzz::fail(__FILE__, __LINE__, "the body reader buffered without bound", std::to_string(fb.size()));
    }
    if (!n || *n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::size_t chunk = size == 0 ? 1 : 1 + data[size - 1] % 64;
  checkSocksRequest(in, chunk);
  checkSocksUDP(in);
  checkHTTPHead(in, chunk);
  return 0;
}
