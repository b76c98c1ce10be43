// src/common/bytes.cpp
#include "common/bytes.h"

#include <array>

namespace common {
namespace {

// Converts bytes to and from base64 and hexadecimal text. Both base64 forms share one encoder and
// one decoder, which take the alphabet and a padding flag, so the four public base64 functions
// merely choose the pair: standard with padding, or URL-safe without. Encoding cannot fail, while
// decoding is strict and returns an error that names the offending position or character. Nothing
// is kept between calls.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters. Without padding this is an
  // upper bound, as those 4 bytes then give 6.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A single byte fills the first index and two bits of the second; the other four are zero,
    // which decode insists on. "M" gives 19 and 16, so "TQ", plus "==" when padded.
    const std::uint32_t v = data[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<Bytes> decode(std::string_view text, const char* alphabet, bool pad) {
  std::array<int, 256> rev{};
  // Zero is a valid digit value, so characters outside the alphabet are marked with -1 instead.
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
  if (pad && text.size() % 4 != 0) {
    // Points at the start of the incomplete last group: a text of 6 characters reports byte 4.
    return Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4);
  }
  std::size_t end = text.size();
  if (pad) {
    std::size_t pads = 0;
    // At most two '=' are stripped. Further ones stay in the text and fail the table lookup below,
    // as '=' is in neither alphabet.
    while (pads < 2 && end > 0 && text[end - 1] == '=') { --end; ++pads; }
    // "xx==" and "xxx=" are the only padded endings.
    if (pads > 0 && end % 4 != 4 - pads) return Errorf("illegal base64 data at input byte {}", end);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (end % 4 == 1) return Errorf("illegal base64 data at input byte {}", end);
  Bytes out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Old bits run off the top of the unsigned accumulator harmlessly, because at most 12 low bits
    // are still needed. "TWE=" holds 19, 22, 4: after the second digit 1238 >> 4 is 77 ('M'),
    // after the third the low byte of 79236 >> 2 is 97 ('a'), with two zero bits left over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Non-zero leftover bits mean a non-canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TWF=" fails here: its last digit 5 leaves the bits 01. Accepting it would give "Ma" two
    // spellings.
    return Errorf("illegal base64 data at input byte {}", end - 1);
  }
  return out;
}

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64Encode(ByteView data) { return encode(data, kStd, true); }
Result<Bytes> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64URLEncode(ByteView data) { return encode(data, kURL, false); }
Result<Bytes> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

std::string hexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Both digits are looked up before either is judged; the error names the first bad one. "4g"
    // has hi 4 and lo -1, so it reports U+0067 and g.
    const int hi = hexDigitValue(text[2 * i]), lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: U+{:04X} {}",
                    static_cast<unsigned char>(text[hi < 0 ? 2 * i : 2 * i + 1]),
                    std::string(1, text[hi < 0 ? 2 * i : 2 * i + 1]));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace common
