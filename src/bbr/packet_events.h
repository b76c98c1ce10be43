// src/bbr/packet_events.h
#pragma once

#include <cstdint>

#include "bbr/clock.h"

namespace bbr {

struct AckedPacket {
  std::int64_t PacketNumber;
  std::int64_t BytesAcked;
  // When the peer received the packet, in the peer's time line; 0 when not known. Only
  // differences between two of these are used, to cap a bandwidth sample.
  TimeNs ReceivedTime;
};

struct LostPacket {
  std::int64_t PacketNumber;
  std::int64_t BytesLost;
};

}  // namespace bbr
