#include "wintunnel/ip_address.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/net.h"

namespace wintunnel {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::fromBytes(std::span<const std::uint8_t> bytes) {
  IpAddress a;
  // Input longer than 16 bytes is cut, which keeps the copy inside bytes_.
  a.len_ = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 16));
  std::copy_n(bytes.begin(), a.len_, a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return fromBytes(bytes);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const auto parsed = common::parseIP(text);
  if (!parsed) return std::nullopt;
  const auto& addr = *parsed;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return fromBytes(b);
  }
  if (addr.to_v6().scope_id() != 0) return std::nullopt;
  auto b = addr.to_v6().to_bytes();
  return fromBytes(b);
}

bool IpAddress::isV4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

bool IpAddress::isV6() const { return len_ == 16 && !isV4(); }

IpAddress IpAddress::to4() const {
  if (len_ == 16 && isV4()) return fromBytes(std::span(bytes_).subspan(12, 4));
  return *this;
}

bool IpAddress::isUnspecified() const {
  if (len_ != 4 && len_ != 16) return false;
  auto a = to4();
  return std::all_of(a.bytes_.begin(), a.bytes_.begin() + a.len_, [](auto b) { return b == 0; });
}

bool IpAddress::isLoopback() const {
  if (isV4()) return to4().bytes_[0] == 127;
  if (len_ != 16) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](auto b) { return b == 0; }) &&
         bytes_[15] == 1;
}

bool IpAddress::isLinkLocalUnicast() const {
  if (isV4()) {
    auto a = to4();
    return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  }
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10: 0xbf gives
  // 0x80 and passes, 0xc0 stays 0xc0 and fails.
  return len_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IpAddress::toString() const {
  if (len_ == 0) return "<nil>";
  if (isV4()) {
    auto a = to4();
    return fmt::format("{}.{}.{}.{}", a.bytes_[0], a.bytes_[1], a.bytes_[2], a.bytes_[3]);
  }
  if (len_ == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(bytes_.begin(), 16, b.begin());
    return boost::asio::ip::address_v6(b).to_string();
  }
  std::string s = "?";
  for (std::size_t i = 0; i < len_; ++i) s += fmt::format("{:02x}", bytes_[i]);
  return s;
}

IpPrefix IpPrefix::masked(const IpAddress& addr, int length) {
  // Converted first, so length counts within 32 bits even for an IPv4 address in mapped form.
  IpAddress a = addr.to4();
  const int bits = static_cast<int>(a.size()) * 8;
  length = std::clamp(length, 0, bits);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), a.data(), a.size());
  for (int i = 0; i < bits; ++i) {
    if (i >= length) b[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  }
  return IpPrefix{IpAddress::fromBytes(std::span(b.data(), a.size())), length};
}

bool IpPrefix::contains(const IpAddress& a) const {
  auto x = a.to4();
  if (x.size() != addr.size()) return false;
  // Relies on addr being masked already, as masked() leaves it; a prefix filled in by hand with
  // host bits set matches nothing.
  return IpPrefix::masked(x, length) == *this;
}

std::string IpPrefix::toString() const { return fmt::format("{}/{}", addr.toString(), length); }

}  // namespace wintunnel
