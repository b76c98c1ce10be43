// src/quic/bbr_governor.h
#pragma once

#include "quic/connection.h"

namespace quic {

// Our BBR sender and pacer in charge of datagram sends: created with the connection's
// datagram size f, an initial window of 32 f, a maximum of 20000 f and the standard profile.
GovernorFactory bbrGovernor();

}  // namespace quic
