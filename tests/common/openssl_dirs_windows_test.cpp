// OpenSSL's compiled-in folders are the build machine's, which on Windows any user may create
// (C:\root\.cache\...): roots planted there must not be trusted.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/system_roots.h"
#include "support/test_support.h"

namespace {

bool storeHolds(SSL_CTX* ctx, X509* want) {
  auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (c != nullptr && X509_cmp(c, want) == 0) return true;
  }
  return false;
}

TEST(OpenSSLFolders, RootsPlantedInTheCompiledInFolderAreNotTrusted) {
  // The compiled-in folder is a path without a drive: it lands on the current drive, the
  // prefix's C: here, as on a user's machine.
  ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\"));
  const std::filesystem::path dir = X509_get_default_cert_area();
  std::filesystem::create_directories(dir);
  const auto ca = testsupport::certsDir() / "ca.pem";
  std::filesystem::copy_file(ca, X509_get_default_cert_file(), std::filesystem::copy_options::overwrite_existing);

  // libcurl's start, then contexts as the control channel and the HTTP client make them.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::optional<std::string> saved;
  if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
  testsupport::unsetEnv("SSL_CERT_FILE");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  common::useSystemRoots(ctx.get());

  FILE* f = std::fopen(ca.string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> planted(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
  std::fclose(f);
  ASSERT_TRUE(planted);
  EXPECT_FALSE(storeHolds(ctx.get(), planted.get())) << "the planted cert.pem is no root";

  if (saved) testsupport::setEnv("SSL_CERT_FILE", *saved);
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
}

}  // namespace
