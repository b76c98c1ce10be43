// tests/support/captures.h: real packets captured off the wire (tests/fixtures/captures.json,
// made by tests/fixtures/make_captures.py).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The IPv4 packet stored under name; throws std::runtime_error when there is none.
std::vector<std::uint8_t> capture(std::string_view name);
// Its one-line description.
std::string captureWhat(std::string_view name);

}  // namespace testsupport
