// src/zr/hijacked_ranges.cpp
#include "zr/hijacked_ranges.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "common/net.h"
#include "common/text.h"

namespace zr {
namespace {

namespace ip = boost::asio::ip;

// reasonFor masks an address and compares it with prefix by plain equality, so prefix must have no
// set bits beyond its first bits; an entry that breaks this never matches.
struct HijackedRange {
  std::uint32_t prefix;
  int bits;
  std::string_view reason;
};

const std::array<HijackedRange, 3> kHijacked{{
    {0xC6120000u, 15, "поддельный адрес другого VPN с перехватом DNS (fakedns)"},
    {0xA9FE0000u, 16, "link-local: имя не разрешилось, адрес назначен машиной самой себе"},
    {0x00000000u, 32, "пустой адрес"},
}};

std::string reasonFor(const ip::address& addr) {
  const auto v4 = common::ipv4Of(addr);
  if (!v4) return {};
  const std::uint32_t a = v4->to_uint();
  for (const auto& r : kHijacked) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
    if ((a & mask) == r.prefix) return std::string(r.reason);
  }
  return {};
}

constexpr std::string_view kAdvice = "Исключите хосты zr из перехвата DNS и маршрутов другого VPN";

}  // namespace

std::string hijackedAddrReason(std::string_view address) {
  const auto addr = common::parseIP(address);
  if (!addr) return {};
  return reasonFor(*addr);
}

std::optional<common::Error> checkNodeAddress(std::string_view hostIn) {
  const std::string host(common::trimSpace(hostIn));
  if (host.empty()) return std::nullopt;
  if (const auto literal = common::parseIP(host)) {
    const auto reason = reasonFor(*literal);
    if (reason.empty()) return std::nullopt;
    return common::Errorf("адрес ноды {} — {}. {}", host, reason, kAdvice);
  }
  boost::asio::io_context io;
  ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return std::nullopt;
  std::vector<std::string> addrs;
  std::string firstReason;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    const auto reason = reasonFor(addr);
    if (reason.empty()) return std::nullopt;
    if (firstReason.empty()) firstReason = reason;
    const auto text = addr.to_string();
    // The resolver lists an address once per socket type; name each once.
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(text);
  }
  return common::Errorf(
      "имя ноды {} разрешилось в {} — {}. {} (в xray/sing-box — из fakedns и правил маршрутизации)",
      host, common::join(addrs, ", "), firstReason, kAdvice);
}

common::Error explainNodeAddress(std::string_view host, common::Error err) {
  auto problem = checkNodeAddress(host);
  if (!problem) return err;
  // Only the text of err goes into the new error, which is built on the address problem.
  const std::string original = err.message();
  return common::Wrap(std::move(*problem), "{} (исходная ошибка: {})", original);
}

}  // namespace zr
