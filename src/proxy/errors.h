// src/proxy/errors.h
#pragma once

#include "common/error.h"

namespace proxy {

inline const common::ErrorKind ErrHostNotFound{"proxy: host not found"};
inline const common::ErrorKind ErrNoIPv4{"proxy: host has no IPv4 address"};
inline const common::ErrorKind ErrDNSFailure{"proxy: DNS server failure"};
inline const common::ErrorKind ErrDNSMismatch{"proxy: DNS reply does not match the query"};
inline const common::ErrorKind ErrNoTunnel{"proxy: VPN tunnel is not connected"};
inline const common::ErrorKind ErrNoPort{"proxy: no free local port"};
inline const common::ErrorKind ErrAddressType{"proxy: address type not supported (IPv4 and domain names only)"};
inline const common::ErrorKind ErrInvalidName{"proxy: invalid host name"};
// A dial the destination refused, known by the system's error code: its text is in the
// system's language on Windows.
inline const common::ErrorKind ErrConnectionRefused{"connection refused"};

}  // namespace proxy
