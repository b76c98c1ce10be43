// TLS roots on Windows: the certificate store's, unless SSL_CERT_FILE names a bundle.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/system_roots.h"
#include "support/test_support.h"

namespace {

// Counts the objects in a context's certificate store, which the context still owns; the test uses
// the count to tell the roots of the system store from those of a bundle named in SSL_CERT_FILE.
int rootsIn(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

TEST(SystemRoots, CertificateStoreUnlessABundleIsNamed) {
  std::optional<std::string> saved;
  // Copied into a string, since the pointer from getenv may not outlive the changes to the
  // variable below.
  if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
  testsupport::unsetEnv("SSL_CERT_FILE");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> system(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_TRUE(common::useSystemRoots(system.get()));
  const int fromStore = rootsIn(system.get());
  EXPECT_GT(fromStore, 1) << "the store's roots";

  testsupport::setEnv("SSL_CERT_FILE", (testsupport::certsDir() / "ca.pem").string());
  // A fresh context, so the roots loaded above do not add to the count.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> bundle(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_TRUE(common::useSystemRoots(bundle.get()));
  EXPECT_EQ(rootsIn(bundle.get()), 1) << "the test CA alone";

  // The variable belongs to the whole process, so later tests would see the change. The checks
  // above do not stop the test when they fail, so this is still reached.
  if (saved) testsupport::setEnv("SSL_CERT_FILE", *saved);
  else testsupport::unsetEnv("SSL_CERT_FILE");
}

}  // namespace
