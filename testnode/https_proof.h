// testnode/https_proof.h
// The node's own computation of the HTTPS Split request proof (OpenSSL's HMAC directly, our
// own Base64), apart from the client's code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testnode {

// HMAC-SHA256 keyed with the session key over "zr-https-split-v1", method, path, the session
// id in 8 lower-case hex digits, timestamp and sequence, each followed by a line feed; in
// URL-safe Base64 without padding.
std::string httpsSplitProof(std::span<const std::uint8_t> key, std::string_view method, std::string_view path,
                            std::string_view sessionHex, std::string_view timestamp, std::string_view sequence);

// Compares two proofs in time that does not depend on where they differ.
bool sameProof(std::string_view a, std::string_view b);

}  // namespace testnode
