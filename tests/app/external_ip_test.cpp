// The external address lookup against a real HTTPS server (tests/fixtures/text_https_server.py).
#include <gtest/gtest.h>

#include <chrono>

#include "app/external_ip.h"
#include "support/test_support.h"

namespace {

// Runs app::lookupExternalIP against a local HTTPS server and checks which service's answer wins,
// which error survives when none is usable, and how long the lookup may take. The suite setup
// makes the test CA trusted before it starts the server, then keeps the port that url() builds
// addresses from. Server and port are static, so the tests share one process, which the suite
// teardown ends.
class ExternalIP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::trustTestCA();
    port_ = testsupport::startPortServer(server_, {OSTRELL_PYTHON,
                                                   (testsupport::fixturesDir() / "text_https_server.py").string(),
                                                   "--certs", testsupport::certsDir().string()});
    ASSERT_NE(port_, 0) << "text server did not start";
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  static inline std::unique_ptr<testsupport::ChildProcess> server_;
  static inline std::uint16_t port_ = 0;
};

TEST_F(ExternalIP, FirstUsableAnswerInOrder) {
  const testsupport::ClosedPort closedPort;
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort.port()) + "/";
  struct Case {
    std::vector<std::string> services;
    std::string want;  // the address, or "error: " + the error
  };
  const std::string longBody(200, 'x');
  for (const auto& c : std::vector<Case>{
           {{url("/say/200/%20203.0.113.7%0A")}, "203.0.113.7"},
           {{closed, url("/say/503/busy"), url("/say/200/%20%0A"), url("/say/200/198.51.100.2")}, "198.51.100.2"},
           {{url("/say/200/192.0.2.1%20" + longBody + "TAIL")}, "192.0.2.1 " + longBody.substr(0, 128 - 10)},
           {{url("/say/404/x"), url("/say/503/busy"), closed}, "error: external IP lookup returned 503 Service Unavailable"},
           {{closed, url("/say/200/%20")}, "error: external IP lookup failed"},
           {{}, "error: external IP lookup failed"},
       }) {
    auto r = app::lookupExternalIP(c.services);
    // An HTTP status outlives a later connection failure: 404, 503, then a closed port reports the
    // 503. A blank 200 answer leaves only the general error.
    const std::string got = r ? *r : "error: " + r.error().message();
    EXPECT_EQ(got, c.want) << c.services.size() << " services, first " << (c.services.empty() ? "" : c.services[0]);
  }
}

TEST_F(ExternalIP, OneBudgetForTheWholeLookup) {
  const auto start = std::chrono::steady_clock::now();
  // With 1000 ms for each service the two slow answers would take about 2000 ms, over the 1900 ms
  // limit below.
  auto r = app::lookupExternalIP({url("/slow/1500/192.0.2.9"), url("/slow/1500/192.0.2.10")},
                                 std::chrono::milliseconds(1000));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "external IP lookup failed");
  EXPECT_LT(took, std::chrono::milliseconds(1900)) << "the second service gets only what is left, not a budget of its own";
}

}  // namespace
