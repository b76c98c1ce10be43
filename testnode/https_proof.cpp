// testnode/https_proof.cpp
#include "testnode/https_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testnode {

namespace {

// Computes request proofs and compares them. httpsSplitProof joins the request's fields into one
// text, takes its HMAC and passes the digest through base64url, which emits 6 bits at a time and
// pads the last group with zero bits: the single byte 0xFF gives "_w".
std::string base64url(const unsigned char* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

}  // namespace

std::string httpsSplitProof(std::span<const std::uint8_t> key, std::string_view method, std::string_view path,
                            std::string_view sessionHex, std::string_view timestamp, std::string_view sequence) {
  std::string text = "zr-https-split-v1\n";
  for (std::string_view part : {method, path, sessionHex, timestamp, sequence}) {
    text += part;
    text += '\n';
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), mac, &len)) {
    // An empty proof marks an HMAC failure, and sameProof refuses empty strings, so a failure
    // cannot match.
    return {};
  }
  return base64url(mac, len);
}

bool sameProof(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must be equal before it runs.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace testnode
