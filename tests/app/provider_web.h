// tests/app/provider_web.h
// The provider's web side as a real HTTPS server (tests/fixtures/provider_web_server.py):
// support desk, signed update manifest and downloads, driven through its control paths.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "authority/settings.h"
#include "common/atomic_file.h"
#include "common/http_client.h"
#include "support/test_support.h"

namespace apptest {

// Holds the server process and its temporary folder for as long as the object lives. A test hands
// trustSettings() to the code under test, steers the answers with state(), and reads what arrived
// with requests().
class ProviderWeb {
 public:
  ProviderWeb() {
    testsupport::trustTestCA();
    dir_ = testsupport::makeTempDir("provider-web");
    port_ = testsupport::startPortServer(
        server_, {OSTRELL_PYTHON, (testsupport::fixturesDir() / "provider_web_server.py").string(), "--certs",
                  testsupport::certsDir().string(), "--key-file", (dir_ / "key.txt").string()});
    EXPECT_NE(port_, 0) << "provider web server did not start";
    // The key is read only after startPortServer has returned, because the server is given this
    // path and the file is expected once it is up. EXPECT is used because ASSERT cannot be used in
    // a constructor.
    auto key = common::readFile(dir_ / "key.txt");
    EXPECT_TRUE(key) << "no signing key";
    if (key) key_ = *key;
  }
  ~ProviderWeb() {
    // The process goes first, so it is no longer using the folder when that is removed.
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  const std::string& key() const { return key_; }

  // The trust settings that take this server's manifests (and the given built-in hosts).
  authority::Settings trustSettings(std::vector<std::string> builtinHosts = {"localhost"}) const {
    // The address contains the port of this run, so the settings fit this instance only.
    return {std::move(builtinHosts), url("/.well-known/zr/infra.json"), key_};
  }

  void reset() { post("/control/reset", "{}"); }
  void state(const std::string& json) { post("/control/state", json); }
  boost::json::array requests() const {
    auto r = client().get(url("/control/requests"), {}, 64 << 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A failed request is recorded and yields an empty array, so the caller can carry on.
    return r ? boost::json::parse(r->body).as_array() : boost::json::array{};
  }

 private:
  static common::HttpClient client() {
    common::HttpClient c;
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  void post(const std::string& path, const std::string& body) {
    auto r = client().post(url(path), {"Content-Type: application/json"}, body, 1 << 20);
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  std::uint16_t port_ = 0;
  std::string key_;
};

}  // namespace apptest
