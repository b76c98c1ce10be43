// src/zr/udp_carrier.h
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "zr/carrier.h"

namespace zr {

class Session;

// A connected UDP socket: one frame per datagram out; datagrams or reassembled
// superframes in. Bad input is counted and skipped, never fatal. The carrier keeps the
// session's strand and id, not the session.
boost::asio::awaitable<common::Result<std::shared_ptr<Carrier>>> openUDPData(const Session& session,
                                                                             std::string host,
                                                                             std::uint16_t port);

// True for the socket errors an ICMP message from the path can cause on a datagram
// socket (network/host unreachable, reset, refused), anywhere in the chain.
bool isTransientUDPError(const boost::system::error_code& ec);

}  // namespace zr
