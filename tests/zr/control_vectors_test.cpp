// Control frames against known answers from python3-cryptography (made by
// tests/fixtures/make_vectors.py), and the frame's failure paths.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "common/crypto.h"
#include "common/json.h"
#include "support/test_support.h"
#include "zr/control_frame.h"
#include "zr/records.h"
#include "zr/server_clock.h"

namespace {

namespace json = boost::json;
using common::Bytes;
using common::ByteView;

// Checks control frames in both directions, first against fixture vectors and then with damaged,
// random and oversized input. A request goes from JSON to plaintext to sealed frame; a response
// goes back through splitFrame, openAeadFrameParts and decodeAeadResponse. Functions with "With"
// in their name take the salt, or the timestamp, random bytes and padding, from the caller, which
// makes exact bytes comparable; their counterparts draw these themselves. The parsed fixture is
// shared by the tests and only read.
const json::object& vectors() {
  // Parsed on the first call and kept until the program ends, so references into it that the
  // helpers and test tables hold stay valid. If the lambda throws, the static stays uninitialised
  // and the next call tries again.
  static const json::value doc = [] {
    std::ifstream in(testsupport::fixturesDir() / "control_vectors.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::parseJSON(text.str());
    if (!parsed) throw std::runtime_error("control_vectors.json: " + parsed.error().message());
    return std::move(parsed).value();
  }();
  return doc.as_object();
}

// A missing key throws from at(), so a gap in the fixture fails the test instead of being compared
// as an empty string.
std::string str(const json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

Bytes hex(const json::object& o, std::string_view key) {
  auto b = common::hexDecode(str(o, key));
  // Throws because the ASSERT macros work only in functions that return void.
  if (!b) throw std::runtime_error(std::string(key) + ": " + b.error().message());
  return std::move(b).value();
}

const json::array& table(std::string_view name) { return vectors().at(name).as_array(); }

// The two inputs openAeadFrameParts needs. The ciphertext still ends with its tag, and the length
// field is left out because splitFrame has compared it by then.
struct Frame {
  Bytes salt;
  Bytes ciphertext;
};

// Splits a frame and checks that its length field covers exactly the rest.
Frame splitFrame(const Bytes& frame) {
  // An empty plaintext still produces a tag, so header plus tag is the smallest possible frame.
  EXPECT_GE(frame.size(), zr::kControlHeaderSize + common::Aead::kTagSize);
  // The big-endian length sits right after the salt and counts ciphertext and tag, but neither the
  // salt nor itself.
  EXPECT_EQ(common::loadBigEndian16(&frame[zr::kControlSaltSize]),
            frame.size() - zr::kControlHeaderSize);
  return {Bytes(frame.begin(), frame.begin() + zr::kControlSaltSize),
          Bytes(frame.begin() + zr::kControlHeaderSize, frame.end())};
}

// An absent key gives an empty list, the same as an empty array.
std::vector<std::string> strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (auto* v = o.if_contains(key)) {
    for (const auto& s : v->as_array()) out.emplace_back(s.as_string());
  }
  return out;
}

// Keys absent from the fixture leave their fields empty or at the default. The exact JSON
// comparison in the request test therefore also covers how the encoder treats unset fields.
zr::ControlRequest requestFrom(const json::object& o) {
  auto text = [&](std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? std::string(v->as_string()) : std::string();
  };
  zr::ControlRequest r;
  if (auto* v = o.if_contains("protocol_version")) r.ProtocolVersion = static_cast<int>(v->as_int64());
  r.Action = text("action");
  r.Username = text("username");
  r.SecretKey = text("secret_key");
  r.Secret = text("secret");
  r.NodeID = text("node_id");
  r.DeviceID = text("device_id");
  r.ClientVersion = text("client_version");
  r.TransportPreference = text("transport_preference");
  r.DataFeatures = strings(o, "data_features");
  r.ClientCaps = strings(o, "client_caps");
  return r;
}

// A wrong size is reported as a failure, yet the copy stops at the shorter length, so it never
// reads past the input; leftover bytes stay zero.
std::array<std::uint8_t, 32> key32(const Bytes& b) {
  std::array<std::uint8_t, 32> k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

TEST(ControlVectors, DeriveKeyMatchesHkdf) {
  std::size_t checked = 0;
  // Rows of all three tables carry token, salt, label and the expected HKDF output, so one loop
  // serves them.
  for (const char* name : {"keys", "requests", "responses"}) {
    for (const auto& v : table(name)) {
      const auto& o = v.as_object();
      auto key = zr::aeadDeriveKey(str(o, "token"), hex(o, "salt"), str(o, "label"));
      ASSERT_TRUE(key) << str(o, "name") << ": " << key.error().message();
      EXPECT_EQ(common::hexEncode(*key), str(o, "hkdf")) << str(o, "name");
      ++checked;
    }
  }
  // Without a minimum count, a fixture with empty tables would pass with nothing compared.
  EXPECT_GE(checked, 18u) << "every token, salt and label of the fixture";
}

TEST(ControlVectors, RequestBuildsAndSealsToTheBytes) {
  for (const auto& v : table("requests")) {
    const auto& o = v.as_object();
    const std::string name = str(o, "name"), token = str(o, "token"), label = str(o, "label");
    const std::string json = str(o, "json");
    const Bytes plaintext = hex(o, "plaintext"), frame = hex(o, "frame"), salt = hex(o, "salt");

    // The JSON is compared as text, not as a parsed object, so field order and spacing count too.
    EXPECT_EQ(zr::encodeControlRequest(requestFrom(o.at("request").as_object())), json) << name;

    // Timestamp, random bytes and padding come from the fixture; drawn values would make the
    // plaintext differ on every run.
    auto built = zr::encodeAeadRequestWith(json, o.at("timestamp").to_number<std::int64_t>(),
                                           hex(o, "random"), hex(o, "padding"));
    ASSERT_TRUE(built) << name << ": " << built.error().message();
    EXPECT_EQ(common::hexEncode(*built), common::hexEncode(plaintext)) << name;

    auto sealed = zr::sealAeadFrameWithSalt(token, label, salt, plaintext);
    ASSERT_TRUE(sealed) << name << ": " << sealed.error().message();
    EXPECT_EQ(common::hexEncode(*sealed), common::hexEncode(frame)) << name;

    const auto parts = splitFrame(frame);
    // Opens the fixture's frame and not the one just sealed, so that a mistake made alike in
    // sealing and opening cannot cancel itself out.
    auto opened = zr::openAeadFrameParts(token, label, parts.salt, parts.ciphertext);
    ASSERT_TRUE(opened) << name << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext) << name;

    // Only the first half of the HKDF output keys the cipher.
    auto key = key32(hex(o, "hkdf"));
    // XOR with a nonzero value changes every byte from 16 to 31. The ciphertext must still match,
    // which fails if aeadCipher uses any of them.
    for (std::size_t i = 16; i < key.size(); ++i) key[i] ^= 0xA5;
    auto aead = zr::aeadCipher(key);
    ASSERT_TRUE(aead) << name;
    // The nonce is twelve zero bytes and there is no associated data. A fixed nonce demands a
    // fresh key for each frame, and the salt supplies it through the key derivation.
    EXPECT_EQ(aead->sealToVector(std::array<std::uint8_t, 12>{}, plaintext, {}), parts.ciphertext)
        << name;
  }
}

TEST(ControlVectors, ResponseOpensToJsonAndSealsToTheBytes) {
  for (const auto& v : table("responses")) {
    const auto& o = v.as_object();
    const std::string name = str(o, "name"), token = str(o, "token"), label = str(o, "label");
    const Bytes plaintext = hex(o, "plaintext"), frame = hex(o, "frame");

    const auto parts = splitFrame(frame);
    auto opened = zr::openAeadFrameParts(token, label, parts.salt, parts.ciphertext);
    ASSERT_TRUE(opened) << name << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext) << name;
    auto text = zr::decodeAeadResponse(*opened);
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    // The plaintext may go on after the JSON. The decoder returns only the bytes its length field
    // covers, so the trailing part must not show up here.
    EXPECT_EQ(*text, str(o, "json")) << name << " (trailing " << str(o, "trailing") << ")";

    auto sealed = zr::sealAeadFrameWithSalt(token, label, parts.salt, plaintext);
    ASSERT_TRUE(sealed) << name;
    // Token, label, salt and plaintext fully determine a frame, so resealing with the salt just
    // split off must restore every byte, length field included.
    EXPECT_EQ(*sealed, frame) << name;
  }
}

TEST(ControlVectors, LargestFrameAndOneByteMore) {
  const auto& o = vectors().at("largest").as_object();
  const auto size = o.at("plaintext_size").to_number<std::size_t>();
  Bytes plaintext(size);
  // The pattern repeats every 251 bytes, which is no multiple of a cipher block, so blocks that
  // are swapped or repeated change the result.
  for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i % 251);

  auto frame = zr::sealAeadFrameWithSalt(str(o, "token"), str(o, "label"), hex(o, "salt"), plaintext);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->size(), o.at("frame_size").to_number<std::size_t>());
  // The fixture stores a digest in place of the roughly 64 KiB frame.
  EXPECT_EQ(common::hexEncode(common::sha256(*frame)), str(o, "frame_sha256"));

  // The fixture's size fills the 16-bit length field exactly, at 65535 with the tag; this byte
  // makes it 65536.
  plaintext.push_back(0);
  auto over = zr::sealAeadFrameWithSalt(str(o, "token"), str(o, "label"), hex(o, "salt"), plaintext);
  ASSERT_FALSE(over) << "a ciphertext of 65536 bytes would wrap the length field to 0";
  EXPECT_EQ(over.error().message(), "aead frame too large: 65536 bytes of ciphertext (limit 65535)");
}

TEST(ControlFrame, WrongTokenOrLabelFailsAuthentication) {
  const auto& req = table("requests").at(0).as_object();
  const auto& resp = table("responses").at(0).as_object();
  // The two label cases rely on this. With different tokens they would fail because of the token
  // and prove nothing about the label.
  ASSERT_EQ(str(req, "token"), str(resp, "token")) << "the fixture's first request and response share a token";
  const std::string token = str(req, "token");
  struct Case {
    const json::object& vector;
    std::string token;
    std::string_view label;
    const char* why;
  };
  // Each row changes either the label or the token and keeps the other right, so a failure points
  // at one cause. The token must not be empty, since substr(1) would throw.
  const std::vector<Case> cases{
      {req, token, zr::kLabelServerToClient, "request opened with the response label"},
      {resp, token, zr::kLabelClientToServer, "response opened with the request label"},
      {req, token + "x", zr::kLabelClientToServer, "longer token"},
      {req, token.substr(1), zr::kLabelClientToServer, "shorter token"},
      {req, str(table("requests").at(1).as_object(), "token"), zr::kLabelClientToServer,
       "another account's token"},
      {resp, "K3Y_ASCII-TOKEN.0123", zr::kLabelServerToClient, "tokens are case-sensitive"},
  };
  for (const auto& c : cases) {
    const auto parts = splitFrame(hex(c.vector, "frame"));
    auto opened = zr::openAeadFrameParts(c.token, c.label, parts.salt, parts.ciphertext);
    ASSERT_FALSE(opened) << c.why;
    // Matched by kind and not by message, so the wording can change without touching the test.
    EXPECT_TRUE(common::Is(opened.error(), common::ErrAuthFailed))
        << c.why << ": " << opened.error().message();
  }
}

TEST(ControlFrame, DamagedFrameFailsAuthentication) {
  for (const auto& v : table("responses")) {
    const auto& o = v.as_object();
    const std::string name = str(o, "name"), token = str(o, "token"), label = str(o, "label");
    const Frame good = splitFrame(hex(o, "frame"));
    // The tag is the last kTagSize bytes, so this is the index of its first byte and also the
    // length of the encrypted part.
    const std::size_t n = good.ciphertext.size(), tag = n - common::Aead::kTagSize;
    struct Case {
      bool inSalt;
      std::size_t at;
      const char* why;
    };
    std::vector<Case> cases{
        {false, tag, "first tag byte"},
        {false, n - 1, "last tag byte"},
        {true, 0, "salt byte (another key)"},
        {true, zr::kControlSaltSize - 1, "last salt byte"},
    };
    // With nothing in front of the tag, index 0 would be the tag itself and tag - 1 would wrap
    // around to a huge index.
    if (tag > 0) {
      cases.push_back({false, 0, "first ciphertext byte"});
      cases.push_back({false, tag - 1, "last ciphertext byte"});
    }
    for (const auto& c : cases) {
      // Copied anew for each case, so only one bit differs from the good frame and damage does not
      // add up.
      Frame bad = good;
      (c.inSalt ? bad.salt : bad.ciphertext)[c.at] ^= 0x01;
      auto opened = zr::openAeadFrameParts(token, label, bad.salt, bad.ciphertext);
      ASSERT_FALSE(opened) << name << ": " << c.why;
      EXPECT_TRUE(common::Is(opened.error(), common::ErrAuthFailed)) << name << ": " << c.why;
    }
    // The first cut loses one byte of the tag; the other two leave too few bytes to hold a tag at
    // all. Both kinds must report the same error as a flipped bit.
    for (std::size_t keep : {n - 1, common::Aead::kTagSize - 1, std::size_t{0}}) {
      auto opened = zr::openAeadFrameParts(token, label, good.salt,
                                           ByteView(good.ciphertext.data(), keep));
      ASSERT_FALSE(opened) << name << ": cut to " << keep;
      EXPECT_TRUE(common::Is(opened.error(), common::ErrAuthFailed)) << name << ": cut to " << keep;
    }
  }
}

TEST(ControlFrame, SameRequestTwiceGivesDifferentFrames) {
  const std::string token = "k3y_ASCII-token.0123";
  const std::string json =
      R"({"protocol_version":2,"action":"profile","username":"","secret_key":"k3y_ASCII-token.0123"})";
  constexpr int kDraws = 64;
  // Sets drop duplicates, so a single repeated frame, salt or random block leaves the set smaller
  // than the number of draws.
  std::set<Bytes> frames, salts, randoms;
  std::set<std::size_t> padLengths;
  for (int i = 0; i < kDraws; ++i) {
    // The clock may tick while the request is encoded, so the timestamp is checked against
    // readings taken before and after it.
    const auto before = zr::serverClockNowUnix();
    auto plain = zr::encodeAeadRequest(json);
    const auto after = zr::serverClockNowUnix();
    ASSERT_TRUE(plain) << plain.error().message();
    auto frame = zr::sealAeadFrame(token, zr::kLabelClientToServer, *plain);
    ASSERT_TRUE(frame) << frame.error().message();
    frames.insert(*frame);

    const auto parts = splitFrame(*frame);
    salts.insert(parts.salt);
    auto opened = zr::openAeadFrameParts(token, zr::kLabelClientToServer, parts.salt, parts.ciphertext);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(*opened, *plain);

    const Bytes& p = *opened;
    // The fixed part is an 8-byte timestamp, 16 random bytes and a 2-byte JSON length: 8 + 16 + 2
    // = 26.
    ASSERT_GE(p.size(), 26 + json.size());
    const auto ts = static_cast<std::int64_t>(common::loadBigEndian64(p.data()));
    EXPECT_TRUE(before <= ts && ts <= after) << ts << " not in [" << before << ", " << after << "]";
    randoms.insert(Bytes(p.begin() + 8, p.begin() + 24));
    EXPECT_EQ(common::loadBigEndian16(&p[24]), json.size());
    EXPECT_EQ(common::asText(ByteView(p).subspan(26, json.size())), json);
    // The padding has no length field of its own; it is whatever follows the JSON. A 140-byte
    // plaintext with 100 bytes of JSON has 140 - 26 - 100 = 14 bytes of it.
    const std::size_t pad = p.size() - 26 - json.size();
    EXPECT_LE(pad, 255u);
    padLengths.insert(pad);
  }
  EXPECT_EQ(frames.size(), std::size_t{kDraws});
  EXPECT_EQ(salts.size(), std::size_t{kDraws});
  EXPECT_EQ(randoms.size(), std::size_t{kDraws});
  // 64 equal draws of a uniform byte has probability 2^-504: only a constant length fails.
  EXPECT_GT(padLengths.size(), 1u) << "padding length is drawn, not fixed";

  // Asks the padding source directly for more draws; an empty pad is allowed.
  for (int i = 0; i < 256; ++i) {
    auto pad = zr::aeadRandomPad();
    ASSERT_TRUE(pad);
    EXPECT_LE(pad->size(), 255u);
  }
}

TEST(ControlFrame, DecodeResponseTable) {
  struct Case {
    Bytes plaintext;
    const char* json;   // nullptr: error expected
    const char* error;
  };
  Bytes fullLength{0xFF, 0xFF};
  // Two length bytes plus 65535 bytes of text, the longest response the field can describe.
  fullLength.resize(2 + 0xFFFF, 'x');
  Bytes oneShort = fullLength;
  oneShort.pop_back();
  // The length is big-endian: 0x01 0x02 means 258, so two bytes of text are too few. A decoder
  // that read only the low byte would see 2 and accept that row. Bytes beyond the length are
  // ignored, and a length of zero is a valid empty text.
  const std::vector<Case> cases{
      {{}, nullptr, "aead response too short"},
      {{0x00}, nullptr, "aead response too short"},
      {{0x00, 0x00}, "", nullptr},
      {{0x00, 0x02, '{', '}'}, "{}", nullptr},
      {{0x00, 0x02, '{', '}', 0x00, 0xFF, 0x7B}, "{}", nullptr},
      {{0x00, 0x03, '{', '}'}, nullptr, "aead response truncated"},
      {{0x01, 0x02, '{', '}'}, nullptr, "aead response truncated"},
      {{0x00, 0x01}, nullptr, "aead response truncated"},
      {oneShort, nullptr, "aead response truncated"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto text = zr::decodeAeadResponse(c.plaintext);
    // Tests the pointer and not the text, so the row expecting "" counts as a success.
    if (c.json) {
      ASSERT_TRUE(text) << "case " << i << ": " << text.error().message();
      EXPECT_EQ(*text, c.json) << "case " << i;
    } else {
      ASSERT_FALSE(text) << "case " << i;
      EXPECT_EQ(text.error().message(), c.error) << "case " << i;
    }
  }
  // Kept out of the table because the expected text is so long; comparing its size is enough to
  // show that the full length is accepted.
  auto full = zr::decodeAeadResponse(fullLength);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 0xFFFFu);
}

TEST(ControlFrame, OversizeRequestFailsInsteadOfWrapping) {
  const Bytes random16(16, 0x42);
  auto atLimit = zr::encodeAeadRequestWith(std::string(0xFFFF, 'a'), 1, random16, {});
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  // The length field starts at byte 24, after the timestamp and the random bytes, and here holds
  // its largest value.
  EXPECT_EQ(common::loadBigEndian16(&(*atLimit)[24]), 0xFFFF);

  // One byte more is 0x10000, whose low 16 bits are all zero.
  auto over = zr::encodeAeadRequestWith(std::string(0x10000, 'a'), 1, random16, {});
  ASSERT_FALSE(over) << "m would wrap to 0";
  EXPECT_EQ(over.error().message(), "control request too large: 65536 bytes of JSON (limit 65535)");

  // A JSON that fits its own field can still make a plaintext too large for the frame.
  auto frame = zr::sealAeadFrame("t", zr::kLabelClientToServer, *atLimit);
  ASSERT_FALSE(frame);
  // With no padding the plaintext is 26 + 65535 = 65561 bytes, already over the frame's limit
  // before the tag is added.
  EXPECT_EQ(frame.error().message(),
            fmt::format("aead frame too large: {} bytes of ciphertext (limit 65535)",
                        atLimit->size() + common::Aead::kTagSize));

  // The plaintext is only four bytes, so the salt, one byte short, is the only thing to refuse.
  auto badSalt = zr::sealAeadFrameWithSalt("t", zr::kLabelClientToServer, Bytes(31), Bytes(4));
  ASSERT_FALSE(badSalt);
  EXPECT_EQ(badSalt.error().message(), "aead frame: salt must be 32 bytes");
}

}  // namespace
