// src/common/system_roots.cpp
#include "common/system_roots.h"

#include <openssl/x509.h>

#include <cstdlib>

#ifdef _WIN32
#include "common/win32.h"
#include <wincrypt.h>
#endif

namespace common {

bool useSystemRoots(SSL_CTX* ctx) {
#ifdef _WIN32
  // OpenSSL's default paths are folders of the build machine, which any user may create on
  // Windows: never used there.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    return SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1;
  }
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(roots, cert) == 1) ++added;
    X509_free(cert);
  }
  ::CertCloseStore(store, 0);
  return added > 0;
#else
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
#endif
}

}  // namespace common
