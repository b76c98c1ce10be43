// Superframe fragments as they come in datagrams, fed to one table while the clock moves.
// Each step of the input is one of (low two bits of its first byte):
//   0: a datagram of raw bytes, any size;
//   1: a fragment built from small fields (so that ids collide and totals add up);
//   2: the clock moves on by a number of milliseconds, or (bit 2 set) a run of first halves
//      of two-piece frames under consecutive ids, to fill the table to its cap;
//   3: a run of clean fragments of one frame, in an order the input picks.
// Every outcome (error text, completion, the frame, the number pending) must be the one the
// reassembly rules give, as a second, plain implementation of them computes it.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "fuzz_support.h"
#include "zr/superframes.h"

namespace {

using Clock = zr::SuperframeTable::Clock;
constexpr std::uint32_t kSessionID = 0x1a2b3c4d;

// The rules, written plainly: reassemblies by id, the oldest evicted beyond the cap.
class Model {
 public:
  struct Outcome {
    std::optional<std::string> error;  // "" for any text
    bool complete = false;
    common::Bytes frame;
  };

  Outcome consume(common::ByteView d, Clock::time_point now) {
    // Too short to hold a header, or without the magic: refused, nothing pending changes.
    if (d.size() < zr::kSuperframeHeaderSize || std::memcmp(d.data() + 4, "zrSF", 4) != 0) {
      return {"not a UDP superframe fragment"};
    }
    if (common::loadBigEndian32(d.data()) != kSessionID) return {"UDP superframe session mismatch"};
    const std::uint32_t id = common::loadBigEndian32(d.data() + 8);
    const std::uint16_t index = common::loadBigEndian16(d.data() + 12);
    const std::uint16_t count = common::loadBigEndian16(d.data() + 14);
    const std::uint32_t total = common::loadBigEndian32(d.data() + 16);
    const auto body = d.subspan(zr::kSuperframeHeaderSize);
    if (count == 0 || count > 128 || index >= count || total == 0 || total > 262144) {
      pending_.erase(id);
      return {"invalid UDP superframe header"};
    }
    if (body.empty() || body.size() > total) {
      pending_.erase(id);
      return {"invalid UDP superframe fragment"};
    }
    std::erase_if(pending_, [&](const auto& e) {
      return now - e.second.createdAt > std::chrono::seconds(2);
    });
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      if (pending_.size() >= zr::kSuperframeMaxPending) {
        pending_.erase(std::min_element(
            pending_.begin(), pending_.end(),
            [](const auto& a, const auto& b) { return a.second.createdAt < b.second.createdAt; }));
      }
      it = pending_
               .emplace(id, Entry{total, count, now, std::map<std::uint16_t, common::Bytes>{}, 0})
               .first;
    }
    Entry& e = it->second;
    if (e.total != total || e.count != count) {
      pending_.erase(it);
      return {"UDP superframe metadata changed"};
    }
    if (!e.parts.contains(index)) {
      // Bytes beyond the announced total can never complete: dropped at once.
      if (e.bytes + body.size() > e.total) {
        pending_.erase(it);
        return {"UDP superframe length mismatch"};
      }
      e.parts.emplace(index, common::Bytes(body.begin(), body.end()));
      e.bytes += body.size();
    }
    if (e.parts.size() < e.count) return {};
    Outcome out;
    if (e.bytes != e.total) {
      out.error = "UDP superframe length mismatch";
    } else {
      out.complete = true;
      for (const auto& [i, part] : e.parts) {
        out.frame.insert(out.frame.end(), part.begin(), part.end());
      }
    }
    pending_.erase(it);
    return out;
  }

  std::size_t pending() const { return pending_.size(); }

 private:
  struct Entry {
    std::uint32_t total;
    std::uint16_t count;
    Clock::time_point createdAt;
    std::map<std::uint16_t, common::Bytes> parts;
    std::size_t bytes;
  };
  std::map<std::uint32_t, Entry> pending_;
};

common::Bytes fragment(std::uint32_t sessionID, std::uint32_t id, std::uint16_t index,
                       std::uint16_t count, std::uint32_t total, common::ByteView body) {
  common::Bytes d(zr::kSuperframeHeaderSize);
  common::storeBigEndian32(d.data(), sessionID);
  std::memcpy(d.data() + 4, "zrSF", 4);
  common::storeBigEndian32(d.data() + 8, id);
  common::storeBigEndian16(d.data() + 12, index);
  common::storeBigEndian16(d.data() + 14, count);
  common::storeBigEndian32(d.data() + 16, total);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

struct Run {
  zr::SuperframeTable table;
  Model model;
  // Arbitrary but fixed, so that a saved input replays the same way.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  int step = 0;

  void feed(common::ByteView d) {
    // Every datagram arrives a little later than the one before: no two share a time.
    now += std::chrono::microseconds(1);
    auto got = table.consume(kSessionID, d, now);
    const Model::Outcome want = model.consume(d, now);
    const std::string what = got ? (got->complete ? "complete" : "pending") : got.error().message();
    FUZZ_CHECK_MSG(static_cast<bool>(got) == !want.error.has_value(),
                   "step {}: datagram {} gave {}, the rules say {}", step, fuzz::show(d),
                   fuzz::show(what), want.error ? fuzz::show(*want.error) : "no error");
    if (!got) {
      if (!want.error->empty()) FUZZ_CHECK_EQ(got.error().message(), *want.error);
    } else {
      FUZZ_CHECK_MSG(got->complete == want.complete, "step {}: datagram {} gave {}", step,
                     fuzz::show(d), what);
      if (got->complete) FUZZ_CHECK_EQ(table.frame(), want.frame);
    }
    FUZZ_CHECK_MSG(table.pending() == model.pending(), "step {}: {} pending, the rules say {}",
                   step, table.pending(), model.pending());
    FUZZ_CHECK(table.pending() <= zr::kSuperframeMaxPending);
    ++step;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Run run;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op & 3) {
      case 0: run.feed(in.take(in.byte())); break;
      case 1: {
        const std::uint32_t sessionID = (op & 4) ? kSessionID ^ 0x100 : kSessionID;
        const std::uint32_t id = in.byte();
        const std::uint16_t index = in.byte();
        const std::uint16_t count = in.byte();
        const std::uint32_t total = (op & 8) ? std::uint32_t{in.u16()} << 3 : in.byte();
        run.feed(fragment(sessionID, id, index, count, total, in.take(in.byte())));
        break;
      }
      case 2:
        if ((op & 4) == 0) {
          run.now += std::chrono::milliseconds(in.u16());
          break;
        }
        for (std::uint32_t n = in.byte(), id = in.byte(); n > 0; --n, ++id) {
          const std::uint8_t half[1] = {static_cast<std::uint8_t>(id)};
          run.feed(fragment(kSessionID, id, 0, 2, 2, half));
        }
        break;
      default: {
        // One frame cut into count pieces, sent in the order of a seeded shuffle.
        const std::uint32_t id = in.byte();
        const std::uint16_t count = static_cast<std::uint16_t>(in.byte() % 8 + 1);
        std::uint32_t seed = in.byte();
        const auto frame = in.take(in.byte());
        if (frame.size() < count) break;
        std::vector<std::uint16_t> order(count);
        for (std::uint16_t i = 0; i < count; ++i) order[i] = i;
        for (std::size_t i = count; i > 1; --i) {
          seed = seed * 1103515245u + 12345u;
          std::swap(order[i - 1], order[(seed >> 16) % i]);
        }
        const std::size_t piece = frame.size() / count;
        for (const std::uint16_t i : order) {
          const std::size_t from = i * piece;
          const std::size_t to = i + 1 == count ? frame.size() : from + piece;
          run.feed(fragment(kSessionID, id, i, count, static_cast<std::uint32_t>(frame.size()),
                            frame.subspan(from, to - from)));
        }
        break;
      }
    }
  }
  return 0;
}
