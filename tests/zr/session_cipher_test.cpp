// Data frames: known answers from an independent implementation, the replay window, the
// sequence limit and the header checks that come before any decryption.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/atomic_file.h"
#include "common/json.h"
#include "support/test_support.h"
#include "zr/replay_window.h"
#include "zr/session_cipher.h"

namespace {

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
  ASSERT_EQ(v.list.size(), 12u);
  for (const auto& item : v.list) {
    const auto& o = item.as_object();
    const std::string name(o.at("name").as_string());
    const auto plaintext = hex(o.at("plaintext").as_string());
    const auto frame = hex(o.at("frame").as_string());
    const auto seq = static_cast<std::uint32_t>(o.at("sequence").to_number<std::int64_t>());
    zr::SessionCipher c = makeCipher(std::string(o.at("cipher").as_string()), v.key,
                                     static_cast<std::uint32_t>(o.at("session_id").to_number<std::int64_t>()));
    if (o.at("direction").as_string() == "C2S") {
      common::Bytes out(plaintext.size() + zr::kFrameOverhead);
      ASSERT_TRUE(c.encrypt(seq, plaintext, out.data())) << name;
      EXPECT_EQ(common::hexEncode(out), common::hexEncode(frame)) << name;
      // Sealing in place gives the same bytes.
      common::Bytes inPlace(plaintext.size() + zr::kFrameOverhead);
      std::copy(plaintext.begin(), plaintext.end(), inPlace.begin() + zr::kFrameHeaderSize);
      ASSERT_TRUE(c.encrypt(seq, {inPlace.data() + zr::kFrameHeaderSize, plaintext.size()}, inPlace.data()));
      EXPECT_EQ(inPlace, frame) << name;
    } else {
      common::Bytes out(frame.size());
      auto n = c.decryptInto(frame, out.data());
      ASSERT_TRUE(n) << name << ": " << n.error().message();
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
    std::uint32_t sessionID;
    const common::ErrorKind* want;
  };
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
  zr::SessionCipher cipher = makeCipher("aes-128-gcm", v.key, 0x1A2B3C4D);
  ASSERT_TRUE(cipher.decryptInto(frame, out.data()));
  auto again = cipher.decryptInto(frame, out.data());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "frame replayed");
  EXPECT_EQ(cipher.replayDrops(), 1u);
}

TEST(DataFrames, SessionKeySizes) {
  struct Case { const char* cipher; std::size_t keyLen; const char* error; };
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
  c.seedSequence(2147483646);
  EXPECT_EQ(*c.nextSeq(), 2147483646u);
  EXPECT_EQ(*c.nextSeq(), 2147483647u) << "the last sequence of a key session";
  auto end = c.nextSeq();
  ASSERT_FALSE(end);
  EXPECT_TRUE(common::Is(end.error(), zr::ErrKeySessionExhausted));
  EXPECT_EQ(end.error().message(),
            "zr: ключевая сессия исчерпана — нужна новая сессия с новым ключом: номер кадра "
            "2147483648 достиг порога ротации 2147483648");
  EXPECT_FALSE(c.nextSeq()) << "and it stays ended";
  c.seedSequence(0);
  EXPECT_EQ(*c.nextSeq(), 1u) << "a zero seed starts at one";
}

TEST(ReplayWindow, AcceptsNewRejectsSeenAndTooOld) {
  struct Case { std::uint64_t seq; bool want; const char* why; };
  zr::ReplayWindow w;
  ASSERT_TRUE(w.accept(70000));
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
  for (std::uint64_t s = 300000 - 65535; s <= 300000; ++s) {
    const bool seen = (s - 1) % 3 == 0;
    ASSERT_EQ(w.accept(s), !seen) << s;  // unseen ones inside the window are still new
  }
  EXPECT_FALSE(w.accept(300000 - 65536)) << "one past the window is too old";
}

}  // namespace
