// The trust decision and the manifest download against a real HTTPS server that signs with
// an implementation we did not write (tests/fixtures/manifest_test_server.py), with the
// cache file in a private configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_json.h"
#include "authority/settings.h"
#include "common/atomic_file.h"
#include "common/http_client.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the tests of this suite and set in SetUpTestSuite, as are the globals below. The URL
// helpers read them when called, so they give usable addresses only once the server runs.
std::uint16_t g_port = 0;
// A port that refuses connections for the whole run: the manifest URL of "no server".
testsupport::ClosedPort* g_closed = nullptr;
std::string closedURL(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(g_closed->port()) + path;
}
// The key that manifests are verified with, read from the file whose path the server receives at
// start.
std::string g_key;
// Owned here and deleted in TearDownTestSuite, since one server process serves the whole suite.
testsupport::ChildProcess* g_server = nullptr;
fs::path g_dir;

// One client for all the tests here. ParallelChecksAgree uses it from eight threads at once.
const common::HttpClient kClient{5s, 10s, 30s};

std::string base() { return "https://127.0.0.1:" + std::to_string(g_port); }
std::string manifestURL() { return base() + "/.well-known/zr/infra.json"; }

// A failed request is recorded here and gives an empty body, which serve() then reports as well
// because it is not "ok".
std::string serverGet(const std::string& path) {
  auto r = kClient.get(base() + path, {}, 1 << 16);
  EXPECT_TRUE(r.ok()) << path;
  return r ? r->body : std::string();
}

// What the manifest path serves from now on (see the server's state parameters).
void serve(const std::string& query) { EXPECT_EQ(serverGet("/set?" + query), "ok"); }
// The server outlives a single test, so tests compare two readings instead of expecting a fixed
// number. A call to serve() does not reset the count: CacheHitNeedsNoNetwork reads it before and
// after one.
int downloads() { return std::stoi(serverGet("/count")); }

// Besides returning the decision, this checks that every refusal carries the same message, so an
// unlisted host, a bad signature and a dead server look alike to the caller.
bool trusted(const std::string& server) {
  const auto st = authority::RequireAuthorizedServerWithClient(server, kClient);
  if (!st) {
    EXPECT_EQ(st.error().message(), "Неавторизованный сервис");
  }
  return st.ok();
}

// The suite shares one server, one key and one temporary folder. Each test gets its own
// configuration folder and fresh settings, so no cache file passes from one test to the next.
class TrustServerTest : public ::testing::Test {
 protected:
  // The order matters: the test CA has to be trusted before the first HTTPS request, and the port
  // and the key have to be known before SetUp builds the settings from them.
  static void SetUpTestSuite() {
    const auto certs = testsupport::certsDir();
    // Certificates already present are reused; the script runs only when server.pem is missing.
    if (!fs::exists(certs / "server.pem")) {
      const std::string cmd = (testsupport::fixturesDir() / "make_test_ca.sh").string() + " " +
                              certs.string() + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    testsupport::trustTestCA();
    char tmpl[] = "/tmp/ostrell-authority-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    g_closed = new testsupport::ClosedPort();
    ASSERT_TRUE(g_closed->ok());
    std::unique_ptr<testsupport::ChildProcess> server;
    g_port = testsupport::startPortServer(
        server, {OSTRELL_PYTHON, (testsupport::fixturesDir() / "manifest_test_server.py").string(),
                 "--certs", certs.string(), "--key-file", (g_dir / "key.txt").string()});
    // Ownership moves to the global before the port is checked, so TearDownTestSuite can still
    // delete the process when that check fails.
    g_server = server.release();
    ASSERT_NE(g_port, 0) << "manifest server did not start";
    // Read after startPortServer has returned, since the server has to be up before its key file
    // can be relied on.
    auto key = common::readFile(g_dir / "key.txt");
    ASSERT_TRUE(key.ok());
    g_key = *key;
  }
  // Also copes with a setup that stopped halfway: deleting a null pointer does nothing, and the
  // error_code overload reports a failed removal without throwing.
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
    delete g_closed;
    g_closed = nullptr;
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(g_server && g_server->running()) << "no manifest server";
    // The folder is named after the running test and emptied first, so the test starts without a
    // cached manifest.
    config_ = g_dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(config_);
    fs::create_directories(config_);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // The built-in hosts are given in three different forms on purpose, with case, trailing dot,
    // port and scheme left in, so that matching depends on normalising the configured side too.
    authority::setSettings({{"builtin-1.example", "Builtin-2.Example.:999", "vpn://builtin-3.example:443/t"},
                            manifestURL(),
                            g_key});
    // An empty query replaces whatever the previous test told the shared server to serve.
    serve("");
  }
  // The settings are global to the process, so the ones from the build are put back for tests that
  // run later.
  void TearDown() override { authority::setSettings(authority::buildSettings()); }

  fs::path cacheFile() const { return config_ / "ZR VPN" / "authority-infra.json"; }
  // A missing or unreadable file reads as an empty string, so tests that need content check for
  // it.
  std::string cacheText() const {
    auto t = common::readFile(cacheFile());
    return t ? *t : std::string();
  }

  fs::path config_;
};

// The manifest URL points to a port that refuses connections, so an answer of true cannot come
// from a download.
TEST_F(TrustServerTest, BuiltInHostsNeedNoFileOrNetwork) {
  auto s = authority::currentSettings();
  s.manifestURL = closedURL("/infra.json");
  authority::setSettings(s);
  for (const auto* server : {"builtin-1.example", "vpn://BUILTIN-2.example.:443/token",
                             "https://builtin-3.example/path", "builtin-1.example:8603"}) {
    EXPECT_TRUE(trusted(server)) << server;
  }
  EXPECT_FALSE(trusted("ctl.example"));
  // Neither the built-in answers nor the failed download may leave a cache folder behind.
  EXPECT_FALSE(fs::exists(config_ / "ZR VPN"));
}

// Each row sets up the server, asks about one address and then looks at both the answer and the
// cache file.
TEST_F(TrustServerTest, DecisionTable) {
  struct Case {
    std::string query;
    std::string server;
    bool want;
    const char* why;
  };
  // Far enough ahead that expiry never decides a row which is about something else.
  const std::string future = "&expires=2999-12-31T23:59:59Z";
  // 1 MiB is 1048576 bytes, so a pad of 1100000 pushes the end of the object past the limit and it
  // arrives cut off. With a pad of 1000 the object is complete early, and the cut falls in white
  // space that the decoder does not read. In the rows with addresses the manifest lists them as
  // well, yet they are refused while the name beside them is accepted.
  for (const auto& c : std::vector<Case>{
           {"h=ctl.example" + future, "vpn://CTL.example.:443/token", true, "listed, active"},
           {"h=ctl.example", "ctl.example", true, "no expiry never expires"},
           {"h=ctl.example&expires=soon", "ctl.example", true, "unreadable expiry never expires"},
           {"h=ctl.example&expires=2001-01-01T00:00:00Z", "ctl.example", false, "expired"},
           {"h=ctl.example@Active" + future, "ctl.example", false, "status is case-sensitive"},
           {"h=ctl.example@disabled" + future, "ctl.example", false, "not active"},
           {"h=other.example" + future, "ctl.example", false, "not listed"},
           {"h=vpn://CTL.EXAMPLE.:999/x" + future, "ctl.example", true, "listed in another form"},
           {"h=ctl.example&code=304" + future, "ctl.example", false, "304"},
           {"h=ctl.example&code=404" + future, "ctl.example", false, "404 with a good body"},
           {"h=ctl.example&code=500" + future, "ctl.example", false, "500"},
           {"h=ctl.example&tamper=1" + future, "ctl.example", false, "changed after signing"},
           {"h=ctl.example&pad=1100000" + future, "ctl.example", false,
            "object completes after 1 MiB"},
           {"h=ctl.example&pad=1000&trail=1100000" + future, "ctl.example", true,
            "only white space after 1 MiB"},
           {"h=127.0.0.1&h=::1&h=[::1]&h=ctl.example" + future, "127.0.0.1:8603", false, "IPv4"},
           {"h=127.0.0.1&h=::1&h=[::1]&h=ctl.example" + future, "vpn://[::1]:443/t", false,
            "IPv6"},
           {"h=127.0.0.1&h=::1&h=[::1]&h=ctl.example" + future, "ctl.example", true,
            "the same manifest vouches for a name"},
           {"h=ctl.example" + future, "", false, "empty address"},
       }) {
    // Without this a manifest cached by an earlier row would answer for ctl.example, and the rows
    // expecting a refusal would see true.
    fs::remove_all(config_ / "ZR VPN");
    serve(c.query);
    EXPECT_EQ(trusted(c.server), c.want) << c.why;
    // Only a manifest that vouched for the host is kept.
    EXPECT_EQ(fs::exists(cacheFile()), c.want) << c.why;
  }
}

// This function checks the HTTP status, the body and the signature. Expiry and the host list are
// left to its caller, so a manifest from 2001 still succeeds.
TEST_F(TrustServerTest, FetchVerifiedJSONErrors) {
  const std::string future = "&expires=2999-12-31T23:59:59Z";
  struct Case {
    // The code=204 row is the exception: its text is empty too, but the loop expects it to fail
    // with the decoder's "EOF".
    std::string query;
    std::string error;  // "" for success
  };
  for (const auto& c : std::vector<Case>{
           {"h=ctl.example" + future, ""},
           {"h=ctl.example&expires=2001-01-01T00:00:00Z", ""},  // expiry is the caller's business
           {"code=304", "authority returned HTTP 304"},
           {"code=404" + future, "authority returned HTTP 404"},
           {"code=204", ""},  // 2xx with no body: the decoder speaks
           {"tamper=1", "invalid authority signature"},
           {"pad=1100000", "unexpected EOF"},
       }) {
    // The manifest path here takes its parameters in its own query, so each row stands alone and
    // serve() is not involved.
    auto got = authority::FetchVerifiedJSON(&kClient, base() + "/manifest?" + c.query);
    if (c.error.empty() && c.query != "code=204") {
      ASSERT_TRUE(got.ok()) << c.query << ": " << got.error().message();
      // Reading a member shows that the decoded document itself is handed back, not just a
      // success.
      EXPECT_EQ(authority::IntValue(*got, "version"), 2);
    } else if (c.query == "code=204") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "EOF");
    } else {
      ASSERT_FALSE(got.ok()) << c.query;
      EXPECT_EQ(got.error().message(), c.error) << c.query;
    }
  }
  // A transport failure comes back as the transport's own error.
  const auto closed = closedURL("/x");
  auto got = authority::FetchVerifiedJSON(&kClient, closed);
  ASSERT_FALSE(got.ok());
  // The wording belongs to the transport, so only the address it names is checked.
  EXPECT_NE(got.error().message().find("127.0.0.1"), std::string::npos) << got.error().message();
  // The default client is used when none is given.
  auto def = authority::FetchVerifiedJSON(nullptr, base() + "/manifest?h=a.example");
  EXPECT_TRUE(def.ok());
}

// One download fills the cache. After that the server first answers 500 and then cannot be
// reached, and hosts in the cached manifest must still be accepted.
TEST_F(TrustServerTest, CacheHitNeedsNoNetwork) {
  // The cached copy must verify exactly as the download did, whatever its strings hold.
  for (const auto* extra : {"", "&stray=1", "&surrogate=1", "&stray=1&surrogate=1"}) {
    SCOPED_TRACE(extra);
    // The built-in list is empty, so a yes can come only from a manifest. It also restores the
    // manifest URL that the previous round pointed at the closed port.
    authority::setSettings({{}, manifestURL(), g_key});
    std::error_code ec;
    // The copy from the previous round lists the same hosts and would answer in place of the new
    // variant.
    fs::remove(cacheFile(), ec);
    serve(std::string("h=ctl.example&h=second.example&expires=2999-12-31T23:59:59Z") + extra);
    ASSERT_TRUE(trusted("ctl.example"));
    // Taken after the first check, which had to download, so any later increase is an extra
    // request.
    const int before = downloads();
    // The server now fails every download; the cache answers.
    serve("code=500");
    // second.example was never asked about before. It is accepted because the whole manifest is
    // cached, not one decision.
    EXPECT_TRUE(trusted("ctl.example"));
    EXPECT_TRUE(trusted("vpn://SECOND.example:443/t"));
    EXPECT_EQ(downloads(), before);
    // And with no server reachable at all.
    auto s = authority::currentSettings();
    s.manifestURL = closedURL("/infra.json");
    authority::setSettings(s);
    EXPECT_TRUE(trusted("ctl.example"));
    // A host the cache does not list falls through to a download, which fails here, so the answer
    // is a refusal.
    EXPECT_FALSE(trusted("third.example"));
  }
}

// The cache holds one manifest and changes only when a new one vouches for the host being asked
// about.
TEST_F(TrustServerTest, CacheReplacedOnlyByManifestListingTheHost) {
  const std::string future = "&expires=2999-12-31T23:59:59Z";
  serve("h=a.example" + future);
  ASSERT_TRUE(trusted("a.example"));
  // Kept whole, since comparing the full text shows a rewrite even if the host list stayed the
  // same.
  const std::string first = cacheText();
  ASSERT_NE(first.find("a.example"), std::string::npos);

  // A verified manifest that does not list b is not cached, and every check downloads.
  serve("h=c.example" + future);
  int n = downloads();
  // The cached manifest lists a and the served one lists c, so neither vouches for b. The refusal
  // is not remembered, which is why the next check raises the count again.
  EXPECT_FALSE(trusted("b.example"));
  EXPECT_EQ(downloads(), n + 1);
  EXPECT_FALSE(trusted("b.example"));
  EXPECT_EQ(downloads(), n + 2);
  EXPECT_EQ(cacheText(), first);

  // One that lists b replaces the cache; a, no longer listed there, needs a download.
  serve("h=b.example" + future);
  EXPECT_TRUE(trusted("b.example"));
  EXPECT_NE(cacheText(), first);
  EXPECT_NE(cacheText().find("b.example"), std::string::npos);
  n = downloads();
  // The cache now lists b alone and so does the server, so asking for a costs one more download
  // and ends in a refusal.
  EXPECT_FALSE(trusted("a.example"));
  EXPECT_EQ(downloads(), n + 1);
}

TEST_F(TrustServerTest, CacheFileIsVerifiedOnEveryRead) {
  serve("h=a.example&expires=2999-12-31T23:59:59Z");
  ASSERT_TRUE(trusted("a.example"));
  const std::string good = cacheText();
  // From here on downloads fail, so a yes below must come from the file.
  serve("code=500");

  struct Case {
    std::string text;
    bool want;
    const char* why;
  };
  std::string forged = good;
  // Both names have nine characters, so the file keeps its length and stays valid JSON. Only the
  // signature can give the change away.
  forged.replace(forged.find("a.example"), 9, "z.example");
  // The server signs this one correctly, and FetchVerifiedJSON does not look at expiry. Written to
  // the cache file, it has a good signature and the right host, so the date alone must cause the
  // refusal.
  auto fetchedExpired = authority::FetchVerifiedJSON(
      &kClient, base() + "/manifest?h=a.example&h=z.example&expires=2001-01-01T00:00:00Z");
  ASSERT_TRUE(fetchedExpired.ok());
  for (const auto& c : std::vector<Case>{
           {good, true, "as written"},
           {forged, false, "host changed in the file"},
           {good.substr(0, good.size() / 2), false, "cut short"},
           {"", false, "empty"},
           {authority::encodeIndented(*fetchedExpired), false, "signed but expired"},
       }) {
    ASSERT_TRUE(common::writeFileAtomic(cacheFile(), c.text).ok());
    // The forged file is asked about the host it was changed to list. Asking for a.example would
    // be refused merely because that name is gone from the file.
    const bool host = c.text == forged ? trusted("z.example") : trusted("a.example");
    EXPECT_EQ(host, c.want) << c.why;
    // The reader itself must reject the file, so other callers get no manifest from it either.
    EXPECT_EQ(authority::cachedVerifiedInfra().has_value(), c.want) << c.why;
  }
  fs::remove(cacheFile());
  EXPECT_FALSE(authority::cachedVerifiedInfra().has_value());
}

// Compares the stored file with a second download of the same manifest, then checks its exact
// layout and the access modes.
TEST_F(TrustServerTest, CacheFileFormAndPermissions) {
  serve("h=ctl.example&expires=2999-12-31T23:59:59Z");
  ASSERT_TRUE(trusted("ctl.example"));
  auto fetched = authority::FetchVerifiedJSON(&kClient, manifestURL());
  ASSERT_TRUE(fetched.ok());
  const std::string text = cacheText();
  // The server signs afresh for each download, so only the signature may differ.
  auto cached = authority::DecodeJSONMap(text);
  ASSERT_TRUE(cached.ok());
  (*cached)["signature"] = (*fetched)["signature"];
  EXPECT_EQ(authority::encodeIndented(*cached), authority::encodeIndented(*fetched));
  // Decoding and encoding again must give the same text, so the file is exactly what
  // encodeIndented writes, without an added newline.
  EXPECT_EQ(text, authority::encodeIndented(authority::DecodeJSONMap(text).value()));
  // The members come out sorted, and 1e3 and 100.0 keep their spelling. Writing 1000 or 100 would
  // change the signed payload and the cached copy would no longer verify.
  EXPECT_TRUE(text.starts_with("{\n  \"expires_at\": \"2999-12-31T23:59:59Z\",\n  \"limits\": {\n"
                              "    \"big\": 1e3,\n    \"ratio\": 100.0\n  },\n  \"signature\": "))
      << text;
  // Ties the path built by this fixture to the one the program uses; the other tests rely on the
  // two being the same.
  EXPECT_EQ(authority::authorityCachePath(), cacheFile());
  struct stat st {};
  ASSERT_EQ(::stat(cacheFile().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config_ / "ZR VPN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrustServerTest, UnwritableCacheDoesNotChangeTheDecision) {
  // A file where the folder should be: the cache cannot be written.
  ASSERT_TRUE(common::writeFileAtomic(config_ / "ZR VPN", "not a folder").ok());
  serve("h=ctl.example&expires=2999-12-31T23:59:59Z");
  EXPECT_TRUE(trusted("ctl.example"));
  // The first check could store nothing, so this one has to download again and must reach the same
  // answer.
  EXPECT_TRUE(trusted("ctl.example"));
}

// Eight threads mix a listed and an unlisted host, so cache reads, cache writes and downloads may
// overlap.
TEST_F(TrustServerTest, ParallelChecksAgree) {
  serve("h=ctl.example&expires=2999-12-31T23:59:59Z");
  std::vector<std::thread> threads;
  // The threads only count, and the results are checked after the joins. yes counts answers that
  // match the expected one, refusals included.
  std::atomic<int> yes{0}, no{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the counters are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The parity of t + i sets the host, so in the same round thread 0 asks for the listed one
        // and thread 1 for the other.
        const bool want = (t + i) % 2 == 0;
        const auto st = authority::RequireAuthorizedServerWithClient(
            want ? "ctl.example" : "nope.example", kClient);
        (st.ok() == want ? yes : no)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 5 rounds gives 40 answers, and each must be the expected one.
  EXPECT_EQ(yes.load(), 40);
  EXPECT_EQ(no.load(), 0);
}

// The command line prints the decision and exits 0 (trusted) or 1 (refused).
TEST_F(TrustServerTest, CommandLine) {
  serve("h=ctl.example&expires=2999-12-31T23:59:59Z");
  // Runs the program as a separate process, which does not see setSettings, so folder, manifest
  // URL and key go in through the environment. The values sit in single quotes for the shell and
  // so must not contain one. Error output is merged, so the refusal text is caught on either
  // stream.
  const auto run = [&](const std::string& server, std::string& out) {
    const std::string cmd = "env XDG_CONFIG_HOME='" + config_.string() + "' OSTRELL_MANIFEST_URL='" +
                            manifestURL() + "' OSTRELL_MANIFEST_KEY='" + g_key + "' " +
                            OSTRELL_CLI_BIN + " trust '" + server + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    // The caller reuses one string for several runs, so earlier output has to go.
    out.clear();
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? ::pclose(p) : -1;
    // pclose gives a wait status, not an exit code. A program ended by a signal or a failed popen
    // yields -1, which matches neither 0 nor 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run("vpn://CTL.example:443/token", out), 0);
  // The program prints the normalised host, not the address as it was typed.
  EXPECT_EQ(out, "trusted: ctl.example\n");
  EXPECT_EQ(run("other.example", out), 1);
  EXPECT_EQ(out, "Неавторизованный сервис\n");
  EXPECT_EQ(run("127.0.0.1", out), 1);
}

}  // namespace
