// Data frames: known answers from an independent implementation, the replay window, the
// sequence limit and the header checks that come before any decryption.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "support/test_support.h"
#include "zr/replay_window.h"
#include "zr/session_cipher.h"

namespace {

// Checks sealing and opening of data frames against stored vectors and against frames built by
// hand, then the rules for sequence numbers and replays. makeCipher joins a named AEAD and a
// session id into a cipher; loadVectors supplies the key and the known frames, and sealS2C plays
// the node's side. A cipher keeps a sequence counter and a replay window, so the order of calls on
// one cipher matters and most tests make a fresh one for each case. The last tests drive
// ReplayWindow alone.
common::Bytes hex(std::string_view s) { return *common::hexDecode(s); }

struct Vectors {
  common::Bytes key;
  boost::json::array list;
};

Vectors loadVectors() {
  auto text = common::readFile(testsupport::fixturesDir() / "data_vectors.json");
  EXPECT_TRUE(text);
  auto doc = common::parseJSON(*text);
  EXPECT_TRUE(doc);
  return {hex(doc->at("session_key").as_string()), doc->at("vectors").as_array()};
}

zr::SessionCipher makeCipher(std::string_view name, const common::Bytes& key, std::uint32_t id) {
  auto aead = zr::newSessionAEAD(name, key);
  EXPECT_TRUE(aead) << name;
  return zr::SessionCipher(id, std::move(*aead));
}

TEST(DataFrames, KnownAnswersBothCiphersBothDirections) {
  const auto v = loadVectors();
  // Without this count an empty list would skip the loop and pass.
  ASSERT_EQ(v.list.size(), 12u);
  for (const auto& item : v.list) {
    const auto& o = item.as_object();
    const std::string name(o.at("name").as_string());
    const auto plaintext = hex(o.at("plaintext").as_string());
    const auto frame = hex(o.at("frame").as_string());
    const auto seq = static_cast<std::uint32_t>(o.at("sequence").to_number<std::int64_t>());
    // A new cipher for each vector starts with an empty replay window, so one vector cannot make
    // another look like a replay.
    zr::SessionCipher c = makeCipher(std::string(o.at("cipher").as_string()), v.key,
                                     static_cast<std::uint32_t>(o.at("session_id").to_number<std::int64_t>()));
    // The cipher is the client's side: it seals C2S frames and opens the others. Each vector is
    // therefore run in the one direction it can be.
    if (o.at("direction").as_string() == "C2S") {
      common::Bytes out(plaintext.size() + zr::kFrameOverhead);
      // The sequence is passed in, not taken from nextSeq, so the output can match the stored
      // frame byte for byte.
      ASSERT_TRUE(c.encrypt(seq, plaintext, out.data())) << name;
      EXPECT_EQ(common::hexEncode(out), common::hexEncode(frame)) << name;
      // Sealing in place gives the same bytes.
      common::Bytes inPlace(plaintext.size() + zr::kFrameOverhead);
      // For sealing in place the plaintext must already lie just behind the header, where its
      // ciphertext will go. Input and output then overlap exactly.
      std::copy(plaintext.begin(), plaintext.end(), inPlace.begin() + zr::kFrameHeaderSize);
      ASSERT_TRUE(c.encrypt(seq, {inPlace.data() + zr::kFrameHeaderSize, plaintext.size()}, inPlace.data()));
      EXPECT_EQ(inPlace, frame) << name;
    } else {
      common::Bytes out(frame.size());
      auto n = c.decryptInto(frame, out.data());
      ASSERT_TRUE(n) << name << ": " << n.error().message();
      // The buffer was sized for the whole frame, so it is cut to the returned plaintext length
      // before comparing.
      out.resize(*n);
      EXPECT_EQ(out, plaintext) << name;
    }
  }
}

TEST(DataFrames, HeaderChecksComeBeforeDecryption) {
  const auto v = loadVectors();
  const auto& o = v.list[4].as_object();  // aes-128-gcm pong, S2C
  ASSERT_EQ(o.at("direction").as_string(), "S2C");
  const auto frame = hex(o.at("frame").as_string());
  common::Bytes out(frame.size());
  struct Case {
    const char* why;
    std::function<void(common::Bytes&)> damage;
    // This is the id the cipher expects. Changing it and not the frame tests a mismatch with an
    // undamaged frame.
    std::uint32_t sessionID;
    const common::ErrorKind* want;
  };
  // Bytes 0 to 3 hold the session id, 4 to 7 the sequence and 8 to 11 the label S2C with its zero
  // byte. Swapping bytes 8 and 10 yields C2S. A 12-byte header and a 16-byte tag make 28, so 27
  // bytes is one short. A changed sequence passes the header checks but fails authentication,
  // because the header takes part in the sealing.
  for (const auto& c : std::vector<Case>{
           {"session id off by one", [](common::Bytes&) {}, 0x1A2B3C4D + 1, &zr::ErrSessionMismatch},
           {"client label", [](common::Bytes& f) { f[8] = 'C'; f[10] = 'S'; }, 0x1A2B3C4D, &zr::ErrWrongDirection},
           {"label without zero byte", [](common::Bytes& f) { f[11] = ' '; }, 0x1A2B3C4D, &zr::ErrWrongDirection},
           {"27 bytes", [](common::Bytes& f) { f.resize(27); }, 0x1A2B3C4D, &zr::ErrPacketTooShort},
           {"flipped tag", [](common::Bytes& f) { f.back() ^= 1; }, 0x1A2B3C4D, &common::ErrAuthFailed},
           {"other sequence", [](common::Bytes& f) { f[7] ^= 2; }, 0x1A2B3C4D, &common::ErrAuthFailed},
       }) {
    auto f = frame;
    c.damage(f);
    zr::SessionCipher cipher = makeCipher("aes-128-gcm", v.key, c.sessionID);
    auto n = cipher.decryptInto(f, out.data());
    ASSERT_FALSE(n) << c.why;
    EXPECT_TRUE(common::Is(n.error(), *c.want)) << c.why << ": " << n.error().message();
  }
  // The untouched frame opens here, which shows that the failures above came from the damage.
  // Opening it a second time must then fail as a replay and be counted once.
  zr::SessionCipher cipher = makeCipher("aes-128-gcm", v.key, 0x1A2B3C4D);
  ASSERT_TRUE(cipher.decryptInto(frame, out.data()));
  auto again = cipher.decryptInto(frame, out.data());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "frame replayed");
  EXPECT_EQ(cipher.replayDrops(), 1u);
}

TEST(DataFrames, SessionKeySizes) {
  struct Case { const char* cipher; std::size_t keyLen; const char* error; };
  // AES-128 accepts a 16 or 32 byte key, ChaCha20-Poly1305 takes 32 here and refuses 31. An
  // unknown name with 16 bytes fails with the ChaCha20-Poly1305 message, so unknown names fall
  // back to that cipher and are not refused by name.
  for (const auto& c : std::vector<Case>{
           {"aes-128-gcm", 32, nullptr},
           {"AES-128-GCM", 16, nullptr},
           {"aes-128-gcm", 15, "invalid AES-128 session key"},
           {"chacha20-poly1305", 32, nullptr},
           {"", 32, nullptr},
           {"chacha20-poly1305", 31, "invalid ChaCha20-Poly1305 session key"},
           {"unknown-cipher", 16, "invalid ChaCha20-Poly1305 session key"},
       }) {
    auto a = zr::newSessionAEAD(c.cipher, common::Bytes(c.keyLen, 1));
    if (c.error) {
      ASSERT_FALSE(a) << c.cipher << "/" << c.keyLen;
      EXPECT_EQ(a.error().message(), c.error);
    } else {
      EXPECT_TRUE(a) << c.cipher << "/" << c.keyLen;
    }
  }
  EXPECT_EQ(zr::newSessionAEAD("", common::Bytes(32, 1))->kind(), common::AeadKind::ChaCha20Poly1305)
      << "the session's default cipher";
}

TEST(DataFrames, SequenceStartsAtOneAndStopsBeforeTheThreshold) {
  zr::SessionCipher c = makeCipher("chacha20-poly1305", common::Bytes(32, 7), 1);
  EXPECT_EQ(*c.nextSeq(), 1u);
  EXPECT_EQ(*c.nextSeq(), 2u);
  // The seed is the next number to be handed out, not the last one used. 2147483646 is 2^31-2, so
  // two calls succeed and the third would reach 2^31.
  c.seedSequence(2147483646);
  EXPECT_EQ(*c.nextSeq(), 2147483646u);
  EXPECT_EQ(*c.nextSeq(), 2147483647u) << "the last sequence of a key session";
  auto end = c.nextSeq();
  ASSERT_FALSE(end);
  EXPECT_TRUE(common::Is(end.error(), zr::ErrKeySessionExhausted));
  EXPECT_EQ(end.error().message(),
            "zr: ключевая сессия исчерпана — нужна новая сессия с новым ключом: номер кадра "
            "2147483648 достиг порога ротации 2147483648");
  // A refused call must not wrap or restart the counter, since that would use a sequence again
  // under the same key.
  EXPECT_FALSE(c.nextSeq()) << "and it stays ended";
  // Zero cannot be a frame number, as the replay window refuses it, so a seed of zero is raised to
  // one.
  c.seedSequence(0);
  EXPECT_EQ(*c.nextSeq(), 1u) << "a zero seed starts at one";
}

// A node frame sealed here with OpenSSL directly: the header is built by hand, not by the
// cipher under test.
common::Bytes sealS2C(const common::Bytes& key, std::uint32_t sessionID, std::uint32_t seq,
                      const common::Bytes& plaintext) {
  common::Bytes header(12);
  // Both numbers are big-endian. The header must be complete before sealing, because it goes into
  // the seal as well as to the front of the frame.
  common::storeBigEndian32(header.data(), sessionID);
  common::storeBigEndian32(header.data() + 4, seq);
  // Four bytes are copied from a three-letter literal: the fourth is its terminating zero, which
  // the label check requires.
  std::copy_n("S2C", 4, header.begin() + 8);
  auto aead = common::Aead::create(common::AeadKind::ChaCha20Poly1305, key);
  EXPECT_TRUE(aead);
  common::Bytes frame = header;
  const auto sealed = aead->sealToVector(header, plaintext, {});
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

TEST(DataFrames, AnAuthenticFrameWithSequenceZeroIsRefused) {
  const common::Bytes key(32, 0x5A);
  struct Case { std::vector<std::uint32_t> before; const char* why; };
  // With an empty window nothing has been seen yet, so zero must be refused by a rule of its own
  // and not because it is old or repeated.
  for (const auto& c : std::vector<Case>{
           {{}, "as the first frame of a session"},
           {{1, 2, 3}, "after frames 1 to 3"},
       }) {
    zr::SessionCipher cipher = makeCipher("chacha20-poly1305", key, 0x0BADF00D);
    common::Bytes out(64);
    for (auto seq : c.before) {
      ASSERT_TRUE(cipher.decryptInto(sealS2C(key, 0x0BADF00D, seq, {0x81}), out.data())) << c.why;
    }
    // The frame is sealed with the right key, id and label, so the sequence is the one thing left
    // to refuse it for. It counts as a replay drop.
    auto zero = cipher.decryptInto(sealS2C(key, 0x0BADF00D, 0, {0x81, 'x'}), out.data());
    ASSERT_FALSE(zero) << c.why;
    EXPECT_TRUE(common::Is(zero.error(), zr::ErrFrameReplayed)) << c.why << ": " << zero.error().message();
    EXPECT_EQ(cipher.replayDrops(), 1u) << c.why;
  }
}

// nextSeq and the replay window are shared by every sender and by lane readers that open
// frames at the same time.
TEST(DataFrames, SequencesAndTheReplayWindowHoldUnderSeveralThreads) {
  constexpr int kThreads = 4;
  // Starts n threads and holds each until all have arrived, so the work overlaps and does not run
  // one thread after another. All are joined before it returns, which keeps the captured
  // references valid.
  const auto together = [](int n, const std::function<void(int)>& work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      // t is copied because the loop changes it while earlier threads may still be starting.
      threads.emplace_back([&, t, n] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        work(t);
      });
    }
    for (auto& th : threads) th.join();
  };

  // Every sequence handed out once, none skipped.
  constexpr std::uint32_t kPerThread = 250000;
  zr::SessionCipher sealer = makeCipher("chacha20-poly1305", common::Bytes(32, 1), 1);
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  // Room is reserved beforehand so that the threads spend their time on nextSeq and not on growing
  // vectors.
  for (auto& g : got) g.reserve(kPerThread);
  together(kThreads, [&](int t) {
    // Each thread appends to its own vector, so no lock is needed.
    for (std::uint32_t i = 0; i < kPerThread; ++i) got[t].push_back(*sealer.nextSeq());
  });
  std::vector<std::uint32_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kThreads * kPerThread);
  // After sorting, the numbers must run from 1 to 1000000. A duplicate or a gap shows at once: 1,
  // 2, 2 has a 2 at index 2, where 3 is wanted.
  for (std::uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << "sequence handed out twice or never";

  // Two threads (one per core here) sweep the same blocks of sequences, starting each
  // block together, so that both often check the same slot at the same moment: one
  // acceptance each.
  constexpr std::uint64_t kBlocks = 500, kBlock = 64;
  zr::ReplayWindow window;
  // One extra slot lets the sequence itself be the index; slot 0 stays unused.
  std::vector<std::atomic<int>> accepted(kBlocks * kBlock + 1);
  std::atomic<std::uint64_t> arrived{0};
  together(2, [&](int t) {
    std::atomic<std::uint64_t> sink{0};
    for (std::uint64_t block = 1; block <= kBlocks; ++block) {
      // Each thread adds one per block, so block 3 starts when the total reaches 6. Neither thread
      // can get more than one block ahead of the other's arrivals.
      arrived.fetch_add(1);
      // Spin while the other thread runs beside this one; yield when it does not (atomic
      // waits of the MinGW runtime can miss a wake-up, and a loaded machine may not run
      // both threads at once).
      for (int spins = 0; arrived.load() < 2 * block; ++spins) {
        if (spins > 200) std::this_thread::yield();
      }
      // Block 2, for example, covers 65 to 128, and both threads offer every number in it.
      for (std::uint64_t seq = (block - 1) * kBlock + 1; seq <= block * kBlock; ++seq) {
        // A delay that varies by sequence and thread lines the two offers up at changing
        // offsets.
        const std::uint64_t delay = ((seq + 7919 * std::uint64_t(t)) * 2654435761u >> 11) % 16;
        for (std::uint64_t i = 0; i < delay; ++i) sink.fetch_add(1, std::memory_order_relaxed);
        if (window.accept(seq)) accepted[seq].fetch_add(1);
      }
    }
  });
  for (std::uint64_t s = 1; s <= kBlocks * kBlock; ++s) ASSERT_EQ(accepted[s].load(), 1) << "sequence " << s;

  // The same through the cipher, as lane readers open frames: one opening per frame.
  const common::Bytes key(32, 0x33);
  constexpr std::uint32_t kFrames = 3000;
  std::vector<common::Bytes> frames;
  // The frames are sealed before the threads start, so the threads compete in opening and not in
  // sealing.
  for (std::uint32_t s = 1; s <= kFrames; ++s) frames.push_back(sealS2C(key, 0x0BADF00D, s, {0x82, 1, 2, 3}));
  zr::SessionCipher opener = makeCipher("chacha20-poly1305", key, 0x0BADF00D);
  std::vector<std::atomic<int>> opened(kFrames);
  std::atomic<std::uint64_t> next{0};
  together(kThreads, [&](int) {
    common::Bytes out(64);
    for (;;) {
      // Dividing the shared counter by four offers each frame exactly four times: tickets 0 to 3
      // give frame 0 and tickets 4 to 7 give frame 1. Neighbouring tickets mostly go to different
      // threads, which makes them race on the same frame.
      const std::uint64_t i = next.fetch_add(1) / kThreads;
      if (i >= kFrames) break;
      if (auto n = opener.decryptInto(frames[i], out.data())) {
        EXPECT_EQ(*n, 4u);
        opened[i].fetch_add(1);
      } else {
        // The losers must fail as replays. Any other error would mean that parallel openings
        // disturbed each other's decryption.
        EXPECT_TRUE(common::Is(n.error(), zr::ErrFrameReplayed)) << n.error().message();
      }
    }
  });
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(opened[i].load(), 1) << "frame " << i + 1;
  // Three of the four offers of each frame are refused, so 3000 frames give 9000 drops and none
  // may be lost from the count.
  EXPECT_EQ(opener.replayDrops(), std::uint64_t{kFrames} * (kThreads - 1));
}

TEST(ReplayWindow, AcceptsNewRejectsSeenAndTooOld) {
  struct Case { std::uint64_t seq; bool want; const char* why; };
  zr::ReplayWindow w;
  // The first accepted number sets the top of the window, which then reaches from 4465 to 70000.
  ASSERT_TRUE(w.accept(70000));
  // The rows share one window and must keep their order: 4465 is new the first time and a replay
  // the second, and 70001 moves the top before 69999 is tried below it.
  for (const auto& c : std::vector<Case>{
           {0, false, "zero is never valid"},
           {4464, false, "70000 - 4464 = 65536: too old"},
           {4465, true, "oldest inside the window"},
           {4465, false, "second time is a replay"},
           {70000, false, "the highest itself is a replay"},
           {70001, true, "new highest"},
           {69999, true, "just below, unseen"},
       }) {
    EXPECT_EQ(w.accept(c.seq), c.want) << c.why;
  }
}

TEST(ReplayWindow, RingWrapKeepsEveryBlockInsideTheWindow) {
  zr::ReplayWindow w;
  // Walk far enough that every slot of the ring is reused several times.
  for (std::uint64_t s = 1; s <= 300000; s += 3) ASSERT_TRUE(w.accept(s)) << s;
  // The walk took every third number starting at 1, so (s - 1) % 3 == 0 marks those already seen:
  // 234465 is new and 234466 is a replay. A ring slot not cleared on reuse would refuse new
  // numbers, and one cleared too soon would accept seen ones.
  for (std::uint64_t s = 300000 - 65535; s <= 300000; ++s) {
    const bool seen = (s - 1) % 3 == 0;
    ASSERT_EQ(w.accept(s), !seen) << s;  // unseen ones inside the window are still new
  }
  // 234464 was not part of the walk, so its age alone causes the refusal. The loop above raised
  // the top to 300000, which puts the oldest valid number at 234465.
  EXPECT_FALSE(w.accept(300000 - 65536)) << "one past the window is too old";
}

}  // namespace
