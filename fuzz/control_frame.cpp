// Sealed control frames and the plaintexts inside them. The first byte picks the form:
//   0: a response frame as it comes off the connection (salt, length, ciphertext) under the
//      fixtures' token. Whatever opens must seal back to the same bytes and decode as a
//      response plaintext; nothing else may open.
//   1: salt and a plaintext the node seals. It opens to itself, not under the other
//      direction's label nor with any bit changed, and its JSON part is what the length says.
//   2: the parts of a request plaintext; the encoding lays them out as the node reads them.
#include "fuzz_support.h"
#include "zr/control_frame.h"
#include "zr/records.h"

namespace {

// The token of tests/fixtures/control_vectors.json, so its frames open here.
constexpr std::string_view kToken = "k3y_ASCII-token.0123";

void checkResponsePlaintext(common::ByteView plain) {
  auto json = zr::decodeAeadResponse(plain);
  const bool fits = plain.size() >= 2 && common::loadBigEndian16(plain.data()) <= plain.size() - 2;
  FUZZ_CHECK_EQ(static_cast<bool>(json), fits);
  if (!json) return;
  const std::size_t m = common::loadBigEndian16(plain.data());
  FUZZ_CHECK(json->data() == reinterpret_cast<const char*>(plain.data()) + 2);
  FUZZ_CHECK_EQ(json->size(), m);
  (void)zr::decodeControlResponse(*json);
}

void responseFrame(fuzz::Input in) {
  const auto head = in.take(zr::kControlHeaderSize);
  if (head.size() < zr::kControlHeaderSize) return;
  const std::size_t n = common::loadBigEndian16(head.data() + zr::kControlSaltSize);
  // The reader refuses these lengths before it reads on.
  if (n <= common::Aead::kTagSize) return;
  const auto ciphertext = in.take(n);
  if (ciphertext.size() < n) return;
  const auto salt = head.first(zr::kControlSaltSize);
  auto plain = zr::openAeadFrameParts(kToken, zr::kLabelServerToClient, salt, ciphertext);
  if (!plain) return;
  FUZZ_CHECK_EQ(plain->size(), n - common::Aead::kTagSize);
  auto sealed = zr::sealAeadFrameWithSalt(kToken, zr::kLabelServerToClient, salt, *plain);
  FUZZ_CHECK(sealed);
  FUZZ_CHECK_EQ(common::ByteView(*sealed).subspan(zr::kControlHeaderSize), ciphertext);
  checkResponsePlaintext(*plain);
}

void nodeSealed(fuzz::Input in) {
  const std::uint8_t flip = in.byte();
  const auto salt = in.take(zr::kControlSaltSize);
  if (salt.size() < zr::kControlSaltSize) return;
  const auto plaintext = in.rest();
  auto frame = zr::sealAeadFrameWithSalt(kToken, zr::kLabelServerToClient, salt, plaintext);
  FUZZ_CHECK(frame);
  FUZZ_CHECK_EQ(frame->size(), zr::kControlHeaderSize + plaintext.size() + common::Aead::kTagSize);
  FUZZ_CHECK_EQ(common::ByteView(*frame).first(zr::kControlSaltSize), salt);
  FUZZ_CHECK_EQ(std::size_t{common::loadBigEndian16(frame->data() + zr::kControlSaltSize)},
                plaintext.size() + common::Aead::kTagSize);
  const auto ciphertext = common::ByteView(*frame).subspan(zr::kControlHeaderSize);

  auto plain = zr::openAeadFrameParts(kToken, zr::kLabelServerToClient, salt, ciphertext);
  FUZZ_CHECK(plain);
  FUZZ_CHECK_EQ(common::ByteView(*plain), plaintext);
  FUZZ_CHECK(!zr::openAeadFrameParts(kToken, zr::kLabelClientToServer, salt, ciphertext));

  common::Bytes damaged(ciphertext.begin(), ciphertext.end());
  damaged[flip % damaged.size()] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  FUZZ_CHECK(!zr::openAeadFrameParts(kToken, zr::kLabelServerToClient, salt, damaged));
  checkResponsePlaintext(*plain);
}

void requestPlaintext(fuzz::Input in) {
  const auto unixSeconds = static_cast<std::int64_t>(std::uint64_t{in.u32()} << 32 | in.u32());
  const auto random16 = in.take(16);
  const auto padding = in.take(in.byte());
  const auto json = fuzz::asText(in.rest());
  auto out = zr::encodeAeadRequestWith(json, unixSeconds, random16, padding);
  if (random16.size() != 16) {
    FUZZ_CHECK(!out);
    return;
  }
  FUZZ_CHECK(out);
  FUZZ_CHECK_EQ(out->size(), 26 + json.size() + padding.size());
  FUZZ_CHECK_EQ(common::loadBigEndian64(out->data()), static_cast<std::uint64_t>(unixSeconds));
  FUZZ_CHECK_EQ(common::ByteView(*out).subspan(8, 16), random16);
  FUZZ_CHECK_EQ(std::size_t{common::loadBigEndian16(out->data() + 24)}, json.size());
  FUZZ_CHECK_EQ(fuzz::asText(common::ByteView(*out).subspan(26, json.size())), json);
  FUZZ_CHECK_EQ(common::ByteView(*out).subspan(26 + json.size()), padding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: responseFrame(in); break;
    case 1: nodeSealed(in); break;
    default: requestPlaintext(in); break;
  }
  return 0;
}
