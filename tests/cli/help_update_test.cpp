// ostrell-cli update, diagnostics and support against the provider's web side (a Python
// HTTPS server): what a script sees on standard output and in the exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app/provider_web.h"
#include "profiledb/store.h"
#include "support/test_support.h"

namespace {

// Runs the real command-line program through a shell and checks its output, error text and exit
// status against a local web server whose answers the tests set. The server is shared by the whole
// suite, so it is reset before each test, while the home directory is new for each one. A test
// sets the server's state, calls cli() and compares the returned CliOutput.
struct CliOutput {
  int status = -1;
  std::string out, err;
};

class CliHelpUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new apptest::ProviderWeb(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override {
    web_->reset();
    home_ = testsupport::makeTempDir("cli-help");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // args goes into the shell line as it stands, so a caller must quote values with spaces.
  // Standard error goes to a file because popen's pipe carries only standard output; each call
  // overwrites that file.
  CliOutput cli(const std::string& args) {
    const auto errFile = home_ / "stderr";
    const std::string cmd = "XDG_CONFIG_HOME=" + home_.string() + " OSTRELL_CLOCK_SOURCE=none SSL_CERT_FILE=" +
                            (testsupport::certsDir() / "ca.pem").string() + " OSTRELL_MANIFEST_URL=" +
                            web_->url("/.well-known/zr/infra.json") + " OSTRELL_MANIFEST_KEY=" + web_->key() + " " +
                            OSTRELL_CLI_BIN + " " + args + " 2>" + errFile.string();
    CliOutput r;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
      const int st = ::pclose(f);
      // status stays -1 when popen fails or the shell does not exit normally.
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Read after pclose, when the command has finished writing.
    auto err = common::readFile(errFile);
    if (err) r.err = *err;
    return r;
  }

  std::filesystem::path home_;
  static inline apptest::ProviderWeb* web_ = nullptr;
};

TEST_F(CliHelpUpdate, UpdateCheck) {
  // The build number arrives as the string "920" and is printed as the number 920.
  web_->state(R"({"update":{"platform":"linux","current_version":"0.9.20","current_build":{"n":"920"},
                 "download_url":"https://x/y","sha256":"ab"}})");
  auto r = cli("update check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"version":"0.9.20","build":920,)")) << r.out;
  // Having no update to offer is a success: the command prints null and exits with 0.
  web_->state(R"({"update":{"platform":"linux","current_build":{"n":"919"}}})");
  r = cli("update check");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");
  web_->state(R"({"update_code":503})");
  r = cli("update check");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "authority returned HTTP 503\n");
  EXPECT_EQ(cli("update later").status, 1);
}

TEST_F(CliHelpUpdate, DiagnosticsAndSupport) {
  auto r = cli("diagnostics --reset");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("zr windows diagnostics\ntime=")) << r.out;
  // The single event is the reset itself, numbered 1.
  EXPECT_NE(r.out.find("events=1/240\nrecent events:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" #1 diagnostics reset\n"), std::string::npos) << r.out;

  // Points this process at the same home that cli() passes on, so the profile saved here is the
  // one the command finds. The inner block lets go of the store before the command runs.
  testsupport::setEnv(testsupport::kConfigHomeVar, home_.string());
  std::string id;
  {
    auto db = profiledb::Open();
    ASSERT_TRUE(db);
    profiledb::ProfileInfo info;
    info.SupportURL = web_->url("/desk");
    id = (*db)->SaveProfile("localhost:999", "cli-token", info).first.ID;
  }
  testsupport::unsetEnv(testsupport::kConfigHomeVar);
  web_->state(R"({"messages":[{"id":"1","sender":"support","text":"Чем помочь?"}],"news":[]})");
  r = cli("support list " + id);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the messages array is printed, with Cyrillic text left unescaped.
  EXPECT_EQ(r.out, "[{\"id\":\"1\",\"sender\":\"support\",\"text\":\"Чем помочь?\"}]\n");
  std::ofstream(home_ / "shot.png") << "PNG!";
  r = cli("support send " + id + " 'see the file' --file " + (home_ / "shot.png").string());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto reqs = web_->requests();
  // One request from list and one from send; the news call below comes after this count was taken.
  // The form carries the file's bare name, not its path.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("path"), "/desk/send");
  EXPECT_EQ(reqs[1].at("form").as_array().at(4).at("filename"), "shot.png");
  EXPECT_EQ(cli("support news " + id).out, "[]\n");
  r = cli("support list nobody");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
