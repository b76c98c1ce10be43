// src/wintunnel/ip_address.h
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wintunnel {

// An address as the engine hands it over: a byte list of 4 or 16 bytes (IPv4-mapped
// 16-byte forms count as IPv4). Empty means "none"; other lengths only print.
class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress fromBytes(std::span<const std::uint8_t> bytes);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted IPv4 or IPv6 text (no brackets, no zone); nullopt otherwise.
  static std::optional<IpAddress> parse(std::string_view text);

  bool empty() const { return len_ == 0; }
  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  // A 4-byte address or a 16-byte IPv4-mapped one.
  bool isV4() const;
  // A 16-byte address that is not IPv4-mapped.
  bool isV6() const;
  // The 4-byte form of an IPv4 address; the address itself otherwise.
  IpAddress to4() const;
  // 0.0.0.0 or ::.
  bool isUnspecified() const;
  bool isLoopback() const;
  bool isLinkLocalUnicast() const;

  // Dotted IPv4, compressed IPv6, "<nil>" when empty, "?" and hex for other lengths.
  std::string toString() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t len_ = 0;
};

// An address with a prefix length; the address is stored masked.
struct IpPrefix {
  IpAddress addr;
  int length = 0;

  static IpPrefix masked(const IpAddress& addr, int length);
  bool contains(const IpAddress& a) const;
  std::string toString() const;  // "10.0.0.0/8", "::/1"
  auto operator<=>(const IpPrefix&) const = default;
};

}  // namespace wintunnel
