// testnode/control_codec.h
// The node side of the control frame, written apart from the client's code on purpose:
// a misreading of the format on one side must not be mirrored on the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testnode {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kRequestLabel = "tq-pyy-a7j";
inline constexpr std::string_view kResponseLabel = "ko-bet-p4x";

struct OpenedRequest {
  std::string token;         // the account token whose key opened the frame
  std::int64_t timestamp = 0;
  std::string json;          // the request JSON
  std::size_t paddingLength = 0;
};

// Tries every token's key on a request frame body (salt and ciphertext).
std::optional<OpenedRequest> openRequest(const std::vector<std::string>& tokens,
                                         const std::uint8_t* salt, const Bytes& ciphertext);

// A whole response frame: salt | n | AES-128-GCM(m | json | trailing). lengthOverride,
// when set, replaces n in the header (to send a bad length).
Bytes sealResponse(std::string_view token, std::string_view json, std::string_view trailing = {},
                   std::optional<std::uint16_t> lengthOverride = std::nullopt);

// A response frame whose plaintext is given whole (for malformed plaintexts).
Bytes sealRawResponse(std::string_view token, const Bytes& plaintext);

}  // namespace testnode
