// src/common/random.cpp
#include "common/random.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "common/win32.h"
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace common {

// Fills buffers from the system's random generator, BCryptGenRandom on Windows and getrandom
// elsewhere. randomBytes allocates the buffer and lets randomFill do the work, passing its error
// on in place of the bytes.
Status randomFill(std::span<std::uint8_t> out) {
#ifdef _WIN32
  // An empty buffer has no address, which BCryptGenRandom refuses.
  if (out.empty()) return {};
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Error("crypto/rand: BCryptGenRandom failed");
  }
#else
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues from what is done. An
  // empty span makes no call.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the wait before any byte was written; the same request is repeated.
      if (errno == EINTR) continue;
      return Errorf("crypto/rand: getrandom: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
#endif
  return {};
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes b(n);
  if (auto st = randomFill(b); !st) return std::move(st).error();
  return b;
}

}  // namespace common
