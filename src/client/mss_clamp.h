// src/client/mss_clamp.h
#pragma once

#include <cstdint>
#include <span>

namespace client {

// Lowers the MSS option of an IPv4 TCP SYN or SYN-ACK to limit, in place, and updates the
// TCP checksum incrementally. Anything else is left untouched.
void clampTCPMSS(std::span<std::uint8_t> packet, int limit);

// The MSS limit of a session: its tunnel MTU less 40, or 1320 when it names none.
int mssLimit(int tunnelMTU);

}  // namespace client
