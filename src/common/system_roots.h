// src/common/system_roots.h
#pragma once

#include <openssl/ssl.h>

namespace common {

// Points an OpenSSL client context at the system's trusted roots, or at the bundle named by
// SSL_CERT_FILE instead. OpenSSL's default paths are the system's on Linux; on Windows the
// roots live in the certificate store, whose "ROOT" certificates are added, and OpenSSL's
// compiled-in folders are never read. Returns false
// when no root could be loaded.
bool useSystemRoots(SSL_CTX* ctx);

}  // namespace common
