// QUIC connections against our own listener on loopback: handshake, transport parameters,
// datagrams and their size limit, a stream both ways, close with code and reason.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "quic/connection.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;

// Options for the listener with the test certificate. Passing false makes a server that does not
// take datagrams, for the tests of a client that must cope without them.
quic::ServerOptions serverOptions(bool datagrams = true) {
  quic::ServerOptions o;
  o.certFile = (testsupport::certsDir() / "server.pem").string();
  o.keyFile = (testsupport::certsDir() / "server.key").string();
  o.settings.datagrams = datagrams;
  o.settings.peerBidiStreams = 4;
  return o;
}

// Runs body on one io_context with a listener of opts; body gets the server.
void withServer(quic::ServerOptions opts,
                std::function<common::Task<void>(std::shared_ptr<quic::Server>)> body) {
  asio::io_context io;
  auto server = quic::listen(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), opts);
  ASSERT_TRUE(server) << server.error().message();
  // run_for also returns when its 30 seconds are over or no work is left, so this flag is what
  // tells a finished body from one that got stuck.
  bool done = false;
  asio::co_spawn(io, [&]() -> common::Task<void> {
    // Listener and client share this one io_context, run by one thread. A body must wait with
    // co_await and not block, or the server it is talking to stops as well.
    co_await body(*server);
    (*server)->close();
    done = true;
  }, asio::detached);
  io.run_for(30s);
  EXPECT_TRUE(done) << "the test body did not finish";
}

// Dials with default settings, so a test that wants a mismatch changes the server's options. The
// 3.5 s limit is far below the 30 s of withServer, so a failed handshake comes back to the body as
// an error.
common::Task<common::Result<std::shared_ptr<quic::Connection>>> dialLocal(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const quic::Settings settings;  // named: GCC 12 mishandles such temporaries inside co_await
  co_return co_await quic::dial(ex, "127.0.0.1", port, "node.test", settings, quic::Clock::now() + 3500ms);
}

// The server side: every datagram back, every stream's bytes back.
common::Task<void> echoStream(std::shared_ptr<quic::Stream> st) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    // Any read error ends the loop, the end of the peer's data included. The close that follows
    // ends this side's data too, which is how the client gets its ErrEOF after the last echoed
    // byte.
    auto n = co_await st->readSome(buf);
    if (!n) break;
    if (!co_await st->write({buf.data(), *n})) break;
  }
  st->close();
}

// Serves streams and datagrams of one connection side by side: streams in a spawned coroutine,
// datagrams in this one. Both loops end when their call fails, as it does once the connection is
// closed. The lambda holds its own copy of c because it may outlast this coroutine.
common::Task<void> echo(std::shared_ptr<quic::Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [c]() -> common::Task<void> {
    for (;;) {
      auto s = co_await c->acceptStream();
      if (!s) co_return;
      // Each stream gets its own coroutine, so a slow one does not keep the next from being
      // accepted.
      asio::co_spawn(co_await asio::this_coro::executor, echoStream(*s), asio::detached);
    }
  }, asio::detached);
  for (;;) {
    auto d = co_await c->receiveDatagram({});
    if (!d) co_return;
    (void)co_await c->sendDatagram(*d);
  }
}

// Serves a single connection. It is stored in out before echo starts, because echo returns only
// when the connection is over. The double shared_ptr lets this detached coroutine write its result
// even if the test body has already left.
common::Task<void> acceptAndEcho(std::shared_ptr<quic::Server> server,
                                 std::shared_ptr<std::shared_ptr<quic::Connection>> out,
                                 asio::steady_timer* accepted = nullptr) {
  auto c = co_await server->accept();
  if (!c) co_return;
  *out = *c;
  // Cancelling wakes a coroutine already waiting on the timer. It does nothing for one that waits
  // later, so a waiter has to look at the stored connection first.
  if (accepted) accepted->cancel();
  co_await echo(*c);
}

TEST(QuicConnection, HandshakeParametersDatagramsAndClose) {
  withServer(serverOptions(), [](std::shared_ptr<quic::Server> server) -> common::Task<void> {
    auto serverSide = std::make_shared<std::shared_ptr<quic::Connection>>();
    asio::co_spawn(server->executor(), acceptAndEcho(server, serverSide), asio::detached);
    auto c = co_await dialLocal(server->port());
    // ASSERT macros contain a plain return, which a coroutine does not allow. Bodies therefore use
    // EXPECT followed by an explicit co_return.
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto& conn = *c;
    EXPECT_EQ(conn->alpn(), "zrcore/1");
    EXPECT_TRUE(conn->datagramsNegotiated());
    const auto p = conn->peerParams();
    // These are the limits the server announced: 8388608 is 8 MiB for the whole connection and
    // 4194304 is 4 MiB for a stream.
    EXPECT_EQ(p.initialMaxData, 8388608u);
    EXPECT_EQ(p.initialMaxStreamDataBidiLocal, 4194304u);
    EXPECT_EQ(p.maxIdleTimeout, 600s);
    EXPECT_EQ(p.maxDatagramFrameSize, 1400u);

    // Echoed datagrams of several sizes.
    for (std::size_t size : {1u, 100u, 1000u}) {
      // The fill byte is the size cut to eight bits, so 1000 gives 232 and the three payloads
      // differ in content as well as length.
      common::Bytes d(size, static_cast<std::uint8_t>(size));
      auto s = co_await conn->sendDatagram(d);
      EXPECT_TRUE(s) << s.error().message();
      auto back = co_await conn->receiveDatagram(quic::Clock::now() + 3s);
      EXPECT_TRUE(back) << (back ? "" : back.error().message());
      if (back) {
        EXPECT_EQ(*back, d);
      }
    }
    // Too large for the peer's frame limit: refused with the largest size accepted.
    const std::size_t most = conn->maxDatagramPayload();
    EXPECT_GT(most, 1000u);
    // The limit of 1400 counts the whole DATAGRAM frame: one type byte, two length bytes and the
    // data, so 1 + 2 + 1397 = 1400. The path's packet size may lower it further, hence a range and
    // not one value.
    EXPECT_LE(most, 1397u);
    auto big = co_await conn->sendDatagram(common::Bytes(1500, 1));
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_TRUE(common::Is(big.error(), quic::ErrDatagramTooLarge));
      // The text must name the same number as maxDatagramPayload(), so that a caller can act on
      // either.
      EXPECT_NE(big.error().message().find(fmt::format("at most {} accepted", most)), std::string::npos)
          << big.error().message();
    }
    // The largest the connection names does go through.
    auto fits = co_await conn->sendDatagram(common::Bytes(most, 2));
    EXPECT_TRUE(fits) << (fits ? "" : fits.error().message());

    // Nothing arrives: the deadline ends the wait.
    auto none = co_await conn->receiveDatagram(quic::Clock::now() + 100ms);
    // The echo may come within the first wait or not at all. If it does come, only the second wait
    // can show the timeout.
    if (none) none = co_await conn->receiveDatagram(quic::Clock::now() + 100ms);  // the echo of `fits`
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_TRUE(common::Is(none.error(), common::ErrTimeout)) << none.error().message();
    }

    conn->close(7, "session closed");
    // The closing side knows of the close at once, without waiting for the peer.
    EXPECT_NE(conn->closedBy(), nullptr);
    auto after = co_await conn->sendDatagram(common::Bytes(10, 1));
    EXPECT_FALSE(after);
    // The server side learns the code and reason.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls for up to 100 × 20 ms = 2 s. The stored pointer is tested before it is followed, since
    // it stays null until the listener's coroutine has accepted.
    for (int i = 0; i < 100 && (!*serverSide || !(*serverSide)->closedBy()); ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(*serverSide && (*serverSide)->closedBy());
    if (*serverSide && (*serverSide)->closedBy()) {
      EXPECT_EQ((*serverSide)->closedBy()->message(), "quic: connection closed by the peer (code 7: session closed)");
    }
  });
}

// A run of datagrams: small ones share packets, each arrives as its own datagram in order,
// both from the client and from the listener's side.
TEST(QuicConnection, ARunOfDatagramsSharesPacketsAndArrivesAsSent) {
  withServer(serverOptions(), [](std::shared_ptr<quic::Server> server) -> common::Task<void> {
    auto serverSide = std::make_shared<std::shared_ptr<quic::Connection>>();
    // The timer serves as an event: acceptAndEcho cancels it on accepting, and its expiry after 3
    // s bounds the wait.
    asio::steady_timer accepted(co_await asio::this_coro::executor, quic::Clock::now() + 3s);
    asio::co_spawn(server->executor(), acceptAndEcho(server, serverSide, &accepted), asio::detached);
    auto c = co_await dialLocal(server->port());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    // The client's handshake can finish before the listener's coroutine has run. If that one was
    // first, its cancel is already spent and waiting here would take the full 3 s.
    if (!*serverSide) {
      boost::system::error_code ec;
      // A cancelled wait ends with operation_aborted, which use_awaitable alone would throw. Here
      // cancellation is the good outcome, so the error goes into ec and is ignored.
      co_await accepted.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    EXPECT_TRUE(*serverSide) << "the listener accepted the connection";
    if (!*serverSide) co_return;
    auto& conn = *c;
    constexpr std::size_t kRun = 300;
    const auto run = [](std::uint8_t tag) {
      std::vector<common::Bytes> out;
      for (std::size_t i = 0; i < kRun; ++i) {
        // Sizes run from 40 to 89 bytes, so a boundary lost between two datagrams in one packet
        // would show. Byte 0 names the sender and bytes 1 and 2 hold the index: 299 is stored as 1
        // and 43.
        common::Bytes d(40 + i % 50, static_cast<std::uint8_t>(i));
        d[0] = tag;
        d[1] = static_cast<std::uint8_t>(i >> 8);
        d[2] = static_cast<std::uint8_t>(i);
        out.push_back(std::move(d));
      }
      return out;
    };
    const auto fromClient = run('c'), fromServer = run('s');
    // The views point into the vectors and own nothing, so each vector has to stay alive and
    // unchanged until its send has finished.
    const auto views = [](const std::vector<common::Bytes>& v) { return std::vector<common::ByteView>(v.begin(), v.end()); };

    const auto before = conn->stats();
    const auto cv = views(fromClient);
    auto sent = co_await conn->sendDatagrams(cv);
    EXPECT_EQ(sent.sent, kRun) << (sent.status ? "" : sent.status.error().message());
    const auto after = conn->stats();
    // The 300 payloads add up to 19350 bytes. Fewer than 75 packets means more than four datagrams
    // in a packet on average.
    EXPECT_LT(after.packetsSent - before.packetsSent, kRun / 4) << "small datagrams share packets";

    const auto sv = views(fromServer);
    auto back = co_await (*serverSide)->sendDatagrams(sv);
    EXPECT_EQ(back.sent, kRun);

    // The echoes of the client's run and the server's own run, each in its order.
    std::vector<common::Bytes> echoed, own;
    // The two runs can arrive interleaved, because the server echoes while it sends its own. They
    // are sorted by tag, and comparing each with its source then checks content, number and order
    // together.
    while (echoed.size() + own.size() < 2 * kRun) {
      auto d = co_await conn->receiveDatagram(quic::Clock::now() + 3s);
      EXPECT_TRUE(d) << (d ? "" : d.error().message());
      if (!d) break;
      (d->at(0) == 'c' ? echoed : own).push_back(std::move(*d));
    }
    EXPECT_EQ(echoed, fromClient);
    EXPECT_EQ(own, fromServer);

    // Full-size ones take a packet each, and the packets of one wake-up leave in one call.
    const std::vector<common::Bytes> full(40, common::Bytes(conn->maxDatagramPayload(), 7));
    const auto fv = views(full);
    const auto beforeFull = conn->stats();
    auto bulk = co_await conn->sendDatagrams(fv);
    EXPECT_EQ(bulk.sent, full.size());
    const auto afterFull = conn->stats();
    // A payload of the largest size leaves no room for a second one, so 40 datagrams need at least
    // 40 packets. On Linux these must leave in fewer than half as many send calls.
    EXPECT_GE(afterFull.packetsSent - beforeFull.packetsSent, full.size());
#ifdef __linux__
    // Only Linux batches the calls; elsewhere each packet is its own call.
    EXPECT_LT(afterFull.sendCalls - beforeFull.sendCalls, (afterFull.packetsSent - beforeFull.packetsSent) / 2);
#endif
    for (std::size_t i = 0; i < full.size(); ++i) {
      auto d = co_await conn->receiveDatagram(quic::Clock::now() + 3s);
      EXPECT_TRUE(d && *d == full[i]) << "echo " << i;
      if (!d) break;
    }

    // One too large in the middle: those before it go, the call stops at it.
    const common::Bytes small(100, 1), huge(1500, 2);
    const std::vector<common::ByteView> mixed{small, small, huge, small};
    auto part = co_await conn->sendDatagrams(mixed);
    // The count doubles as the index of the refused datagram: entries 0 and 1 went out and entry 2
    // is the large one.
    EXPECT_EQ(part.sent, 2u);
    EXPECT_FALSE(part.status);
    if (!part.status) {
      EXPECT_TRUE(common::Is(part.status.error(), quic::ErrDatagramTooLarge)) << part.status.error().message();
    }
    // Resuming at sent + 1 = 3 skips the refused entry and sends the last one, showing that the
    // refusal did not end the connection.
    auto rest = co_await conn->sendDatagrams(std::span(mixed).subspan(3));
    EXPECT_EQ(rest.sent, 1u);
    conn->close(0, "session closed");
  });
}

TEST(QuicConnection, StreamCarriesMegabytesBothWays) {
  withServer(serverOptions(), [](std::shared_ptr<quic::Server> server) -> common::Task<void> {
    auto serverSide = std::make_shared<std::shared_ptr<quic::Connection>>();
    asio::co_spawn(server->executor(), acceptAndEcho(server, serverSide), asio::detached);
    auto c = co_await dialLocal(server->port());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    auto st = co_await (*c)->openStream(quic::Clock::now() + 3s);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) co_return;
    // More than the first stream and connection windows, so flow control must move.
    common::Bytes sent(12 * 1048576);
    // i * 7 alone repeats every 256 bytes. Adding i / 65536 shifts each 64 KiB block by one, so
    // byte 0 is 0 and byte 65536 is 1. The pattern would repeat after 16 MiB, more than is sent,
    // so a lost or swapped block is noticed.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
    auto ex = co_await asio::this_coro::executor;
    // Writing runs beside the reading below. The server echoes as it reads, so if nobody took the
    // echo its windows would fill, the server would stop reading and the writes would stall too.
    asio::co_spawn(ex, [st = *st, &sent]() -> common::Task<void> {
      for (std::size_t off = 0; off < sent.size(); off += 100000) {
        // 12582912 bytes make 125 writes of 100000 and a last one of 82912, which is what the min
        // is for.
        auto w = co_await st->write({sent.data() + off, std::min<std::size_t>(100000, sent.size() - off)});
        EXPECT_TRUE(w);
        if (!w) co_return;
      }
      // Ends the sending direction only; the echo is still being read below. Without it the server
      // would wait for more data and the reader would run into its deadline.
      st->close();
    }, asio::detached);
    common::Bytes got;
    std::vector<std::uint8_t> buf(70000);
    (*st)->setDeadline(quic::Clock::now() + 20s);
    for (;;) {
      auto n = co_await (*st)->readSome(buf);
      if (!n) {
        // The loop must end with the stream's regular end. A timeout or a closed connection would
        // also stop it but fails here.
        EXPECT_TRUE(common::Is(n.error(), common::ErrEOF)) << n.error().message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    (*c)->close(0, "session closed");
  });
}

TEST(QuicConnection, NodeWithoutDatagramsOrWithAnotherALPN) {
  withServer(serverOptions(false), [](std::shared_ptr<quic::Server> server) -> common::Task<void> {
    auto c = co_await dialLocal(server->port());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) co_return;
    EXPECT_FALSE((*c)->datagramsNegotiated());
    // Zero is the value for a peer that takes no datagrams, and a send must then fail with its own
    // error and not as too large.
    EXPECT_EQ((*c)->maxDatagramPayload(), 0u);
    auto s = co_await (*c)->sendDatagram(common::Bytes(10, 1));
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(common::Is(s.error(), quic::ErrNoDatagrams));
    }
    (*c)->close(0, "session closed");
  });
  auto other = serverOptions();
  // The client still offers its default "zrcore/1", so the two sides have no protocol in common.
  // The dial must fail, and the server must not count the attempt as a connection.
  other.settings.alpn = "other/1";
  withServer(other, [](std::shared_ptr<quic::Server> server) -> common::Task<void> {
    auto c = co_await dialLocal(server->port());
    EXPECT_FALSE(c);
    EXPECT_EQ(server->connectionsAccepted(), 0u);
  });
}

TEST(QuicConnection, SilentPeerEndsTheDialAtItsDeadline) {
  asio::io_context io;
  // The socket is bound but never read. The system accepts the packets for it and sends no
  // refusal, so the deadline alone can end this dial.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  bool done = false;
  asio::co_spawn(io, [&]() -> common::Task<void> {
    const auto start = quic::Clock::now();
    const quic::Settings settings;
    auto c = co_await quic::dial(co_await asio::this_coro::executor, "127.0.0.1", port, "node.test", settings,
                                 start + 300ms);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(common::Is(c.error(), common::ErrTimeout)) << c.error().message();
    }
    // Ten times the 300 ms deadline leaves room for a slow machine and still catches a dial that
    // ignores it.
    EXPECT_LT(quic::Clock::now() - start, 3s);
    done = true;
  }, asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
}

TEST(QuicConnection, APortNobodyListensOnEndsTheDialAtOnce) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Binding and closing again yields a port that was free a moment ago. With no socket there the
    // system answers with ICMP port unreachable, which the dial sees as "connection refused" on
    // reading.
    udp::socket gone(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = gone.local_endpoint().port();
  }
  bool done = false;
  asio::co_spawn(io, [&]() -> common::Task<void> {
    const auto start = quic::Clock::now();
    const quic::Settings settings;
    auto c = co_await quic::dial(co_await asio::this_coro::executor, "127.0.0.1", port, "node.test", settings,
                                 start + 3s);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().message(), "quic: read: connection refused");
    }
    EXPECT_LT(quic::Clock::now() - start, 2s) << "the refusal ends the dial before its deadline";
    done = true;
  }, asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
}

}  // namespace
