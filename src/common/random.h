// src/common/random.h
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace common {

// Fills out from the operating system's cryptographic random source.
Status randomFill(std::span<std::uint8_t> out);
Result<Bytes> randomBytes(std::size_t n);

}  // namespace common
