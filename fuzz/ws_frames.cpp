// WebSocket frames from the server, read after the upgrade. The first byte picks the read
// size (bits 0-6, plus one) and read or readFull (bit 7); the rest is what the server sent.
// The payload bytes handed out and the way the stream ends (the close frame, or an error)
// must be what RFC 6455 framing of those bytes gives, as a plain second reader computes it:
// data frames deliver their unmasked payload, a close frame ends the stream, control frames
// carry at most 125 bytes in one final frame, no frame exceeds kWSMaxFrame. Nothing stands behind the bytes, so
// the pong a ping asks for cannot be written and ends the stream with an error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "fuzz_support.h"
#include "zr/ws_client.h"

namespace {

namespace asio = boost::asio;

struct Stream {
  common::Bytes payload;
  bool closed = false;  // ended by the server's close frame; otherwise by an error
};

Stream framing(common::ByteView s) {
  Stream out;
  std::size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 2) return out;
    const std::uint8_t opcode = s[pos] & 0x0F;
    const std::uint8_t len7 = s[pos + 1] & 0x7F;
    const bool masked = (s[pos + 1] & 0x80) != 0;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (s.size() - pos < 2 + ext) return out;
    std::uint64_t len = len7;
    if (ext == 2) len = common::loadBigEndian16(&s[pos + 2]);
    if (ext == 8) len = common::loadBigEndian64(&s[pos + 2]);
    if (len > zr::kWSMaxFrame) return out;
    const bool fin = (s[pos] & 0x80) != 0;
    const bool control = opcode >= 8;  // reserved control opcodes included
    if (control && (len > 125 || !fin)) return out;
    const std::size_t head = 2 + ext + (masked ? 4 : 0);
    if (s.size() - pos < head) return out;
    const std::uint8_t* mask = &s[pos + 2 + ext];
    pos += head;
    const std::size_t avail = s.size() - pos;
    if (opcode <= 2) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, avail));
      for (std::size_t i = 0; i < n; ++i) {
        out.payload.push_back(masked ? s[pos + i] ^ mask[i & 3] : s[pos + i]);
      }
      if (n < len) return out;
    } else if (len > avail) {
      return out;
    } else if (opcode == 8) {
      out.closed = true;
      return out;
    } else if (opcode == 9) {
      return out;  // the pong cannot be sent
    }
    pos += static_cast<std::size_t>(len);
  }
}

struct Reads {
  common::Bytes payload;
  std::optional<common::Error> end;
  int calls = 0;
};

asio::awaitable<void> readAll(zr::WsConn& conn, std::size_t chunk, bool full, Reads& out) {
  common::Bytes buf(chunk);
  for (;;) {
    ++out.calls;
    if (full) {
      if (auto st = co_await conn.readFull(buf); !st) {
        out.end = std::move(st).error();
        co_return;
      }
      out.payload.insert(out.payload.end(), buf.begin(), buf.end());
      continue;
    }
    auto n = co_await conn.read(buf);
    if (!n) {
      out.end = std::move(n).error();
      co_return;
    }
    FUZZ_CHECK_MSG(*n >= 1 && *n <= chunk, "read of {} gave {}", chunk, *n);
    out.payload.insert(out.payload.end(), buf.begin(),
                       buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::size_t chunk = (mode & 0x7F) + 1u;
  const bool full = (mode & 0x80) != 0;
  const auto sent = in.take(zr::kWSReaderSize);

  auto conn = zr::wsConnOverBytes(io.get_executor(), sent);
  Reads got;
  asio::co_spawn(io, readAll(*conn, chunk, full, got), asio::detached);
  io.restart();
  io.run();
  FUZZ_CHECK(got.end.has_value());

  const Stream want = framing(sent);
  const std::string detail = fmt::format("sent {}\nread {} ({} calls of {}{}): {}",
                                         fuzz::show(sent), fuzz::show(got.payload), got.calls,
                                         chunk, full ? ", full" : "", got.end->message());
  if (!full) {
    FUZZ_CHECK_MSG(fuzz::equal(got.payload, want.payload), "payload differs: framing gives {}\n{}",
                   fuzz::show(want.payload), detail);
    FUZZ_CHECK_MSG(common::Is(*got.end, common::ErrEOF) == want.closed,
                   "end differs: framing says {}\n{}", want.closed ? "closed" : "error", detail);
    return 0;
  }
  // Whole reads only: a close inside the wanted bytes is an unexpected end.
  const std::size_t whole = want.payload.size() / chunk * chunk;
  FUZZ_CHECK_MSG(fuzz::equal(got.payload, common::ByteView(want.payload).first(whole)),
                 "payload differs: framing gives {}\n{}", fuzz::show(want.payload), detail);
  const bool cleanEnd = want.closed && whole == want.payload.size();
  FUZZ_CHECK_MSG(common::Is(*got.end, common::ErrEOF) == cleanEnd,
                 "end differs: framing says {}\n{}", want.closed ? "closed" : "error", detail);
  return 0;
}
