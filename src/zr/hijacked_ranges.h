// src/zr/hijacked_ranges.h
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zr {

// Why a node address cannot be real (another VPN's fake DNS, link-local, empty), or "".
std::string hijackedAddrReason(std::string_view address);

// An explanation when host is, or resolves only to, hijacked addresses.
std::optional<common::Error> checkNodeAddress(std::string_view host);

// err explained by checkNodeAddress(host) when it finds a problem, else err unchanged.
common::Error explainNodeAddress(std::string_view host, common::Error err);

}  // namespace zr
