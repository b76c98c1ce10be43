// src/proxy/dns.h
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "proxy/conn.h"

namespace proxy {

using Addrs = std::vector<boost::asio::ip::address_v4>;

// A-record lookups through the tunnel's DNS servers: one exchange per name at a time, and a
// cache of successful answers bounded at 4096 names.
class resolver {
 public:
  resolver(Clock::duration ttl, std::function<Clock::time_point()> now) : ttl_(ttl), now_(std::move(now)) {}
  Task<Result<Addrs>> lookup(Ctx ctx, std::shared_ptr<Tunnel> tunnel, std::string name);
  std::size_t cacheSize();

  static constexpr std::size_t kMaxCache = 4096;

 private:
  struct cachedAddrs {
    Addrs addrs;
    Clock::time_point expires;
    Clock::time_point stored;
  };
  struct lookupCall {
    Ctx done = Context::background();  // cancelled when the lookup has finished
    Addrs addrs;
    common::Error err;
    bool ok = false;
  };
  void storeLocked(const std::string& name, const Addrs& addrs);

  Clock::duration ttl_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, cachedAddrs> cache_;
  std::map<std::string, std::shared_ptr<lookupCall>> calls_;
};

Task<Result<Addrs>> queryA(Ctx ctx, std::shared_ptr<Tunnel> tunnel, std::string name);
Task<Result<Addrs>> exchangeA(Ctx ctx, std::shared_ptr<Tunnel> tunnel, boost::asio::ip::address_v4 server,
                              std::string name);
std::vector<std::uint8_t> buildAQuery(std::uint16_t id, std::string_view name);
// The addresses of a matching reply; ErrDNSMismatch for a reply to another query.
Result<Addrs> parseAReply(std::span<const std::uint8_t> reply, std::uint16_t id, std::string_view name);

}  // namespace proxy
