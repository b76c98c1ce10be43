// The command line as scripts use it: exit status and exact texts, against the simulator.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "support/test_support.h"
#include "testnode/control_server.h"

namespace {

// The status stays -1 when the command could not be started or did not exit normally, so it cannot
// be mistaken for a real exit code.
struct CliRun {
  int status = -1;
  std::string out;  // standard output and error together
};

// Each test has its own loopback address: ctest runs them in parallel processes.
class CliTest : public ::testing::Test {
 protected:
  explicit CliTest(std::string address) : address_(std::move(address)) {}

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, but TearDown still runs. That is why TearDown
    // checks server_ before stopping it.
    ASSERT_EQ(::geteuid(), 0u) << "needs root: the control port 8603 on " << address_;
    // The process id keeps parallel test processes from sharing a folder. The command line uses it
    // as its configuration home, so profiles stored by one call are there for the next within the
    // same test.
    home_ = std::filesystem::temp_directory_path() / ("ostrell-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    auto accounts = testnode::Accounts::load(std::filesystem::path(OSTRELL_SOURCE_DIR) / "testnode/demo_accounts.json");
    ASSERT_TRUE(accounts) << accounts.error().message();
    testnode::ControlServer::Options o;
    o.accounts = std::move(*accounts);
    // The port is fixed because the client dials 8603 whatever port the key names, as the refused
    // case below shows. Tests can therefore be kept apart only by address.
    o.tcpListen = address_ + ":8603";
    o.wsListen = "";
    server_ = std::make_unique<testnode::ControlServer>(std::move(o));
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    if (server_) server_->stop();
    std::filesystem::remove_all(home_);
  }

  // Runs the binary through the shell, with args pasted in unquoted, so callers must quote JSON
  // themselves. Trailing newlines are stripped from the result; expected texts leave them out, and
  // a single line of output contains no newline at all.
  CliRun cli(const std::string& args) {
    const std::string cmd = "XDG_CONFIG_HOME=" + home_.string() + " OSTRELL_CLOCK_SOURCE=none " +
                            OSTRELL_CLI_BIN + " " + args + " 2>&1";
    CliRun r;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
      // pclose returns a wait status, not an exit code, so it has to be unpacked before it can be
      // compared with 0, 1 or 2.
      const int st = ::pclose(f);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }

  std::string address_;
  std::filesystem::path home_;
  std::unique_ptr<testnode::ControlServer> server_;
};

// "localhost" is a built-in trusted host in development builds, so the store's tests use it.
class CliLocalhostTest : public CliTest {
 protected:
  CliLocalhostTest() : CliTest("127.0.0.1") {}
};

class CliAddressTest : public CliTest {
 protected:
  CliAddressTest() : CliTest("127.0.0.6") {}
};

TEST_F(CliAddressTest, ProfileCommandExitStatusAndTexts) {
  struct Case { std::string args; int status; std::string out; };  // out: prefix of the output
  // Must live until the loop ends, since the refused row needs its address to keep rejecting
  // connections.
  const testsupport::ClosedPort closed("", 8603);  // refuses the control port meanwhile
  ASSERT_TRUE(closed.ok());
  const std::string refused = closed.host();
  // A known command that fails exits with 1, whether through bad arguments, a bad key or the
  // network; an unknown command exits with 2. The rows also separate a key without a port, which
  // is an invalid string, from one with port 0.
  for (const auto& c : std::vector<Case>{
           {"profile vpn://127.0.0.6:443/demo-token-0001", 0, "{\"Username\":\"demo-0001\""},
           {"profile vpn://127.0.0.6:443/not-a-customer", 1, "EOF"},
           {"profile vpn://" + refused + ":443/demo-token-0001", 1, "dial tcp " + refused + ":8603: connect: connection refused"},
           {"profile vpn://127.0.0.1/demo-token-0001", 1, "invalid vpn connection string"},
           {"profile 127.0.0.1:0/x", 1, "invalid control port"},
           {"profile", 1, "usage: ostrell-cli profile <connection key>"},
           {"no-such-command", 2, "usage: ostrell-cli"},
       }) {
    const auto r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args;
  }
}

TEST_F(CliLocalhostTest, ProfilesAddListDeleteWithTrustCheck) {
  auto added = cli("profiles add vpn://localhost:443/demo-token-0001");
  ASSERT_EQ(added.status, 0) << added.out;
  EXPECT_NE(added.out.find("\"was_duplicate\":false"), std::string::npos) << added.out;
  // Leaves out the scheme and changes the case of the host, yet must resolve to the same profile.
  // A duplicate is reported in the answer and is still a success.
  auto again = cli("profiles add LOCALHOST:443/demo-token-0001");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("\"was_duplicate\":true"), std::string::npos) << again.out;

  auto list = cli("profiles list");
  ASSERT_EQ(list.status, 0);
  // The id is the token, an at sign, then host and port joined by an underscore. It ends at the
  // first tab of the line.
  EXPECT_EQ(list.out.substr(0, list.out.find('\t')), "demo-token-0001@localhost_443");
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 0) << "one profile: " << list.out;

  auto untrusted = cli("profiles add vpn://127.0.0.1:443/demo-token-0001");
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.out, "Неавторизованный сервис") << "an IP literal is never trusted";
  // Asking for trust explicitly does not help either: the address is refused with the same text as
  // when adding a profile.
  auto trust = cli("trust 127.0.0.1:443");
  EXPECT_EQ(trust.status, 1);
  EXPECT_EQ(trust.out, "Неавторизованный сервис");

  EXPECT_EQ(cli("profiles delete demo-token-0001@localhost_443").status, 0);
  EXPECT_EQ(cli("profiles list").out, "");
  // The first deletion must have reached the stored profiles, because this separate process no
  // longer finds the id and fails.
  EXPECT_EQ(cli("profiles delete demo-token-0001@localhost_443").status, 1);
}

// One bound method from a shell: the events it emitted, then the answer, one JSON per line.
TEST_F(CliLocalhostTest, CallRunsOneBoundMethod) {
  // The single quotes are for the shell, which would otherwise strip the double quotes from the
  // JSON. The server is given without a port, and the id comes out with 999.
  auto saved = cli(R"(call SaveProfile '{"server":"localhost","secretKey":"demo-token-0001"}')");
  ASSERT_EQ(saved.status, 0) << saved.out;
  const auto nl = saved.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << saved.out;
  EXPECT_TRUE(saved.out.starts_with(R"({"t":"ev","n":"zr:profiles","p":[{"id":"demo-token-0001@localhost_999",)"))
      << saved.out;
  // Everything after the first newline is taken as the answer, so an extra line following it would
  // break the ending check below.
  const std::string answer = saved.out.substr(nl + 1);
  EXPECT_TRUE(answer.starts_with(R"({"t":"ret","id":1,"ok":true,"v":{"profile":{"id":"demo-token-0001@localhost_999",)"))
      << answer;
  EXPECT_TRUE(answer.ends_with(R"("was_duplicate":false}})")) << answer;
  // The id is 29 characters long, so 30 takes in the tab and proves that the id ends there.
  EXPECT_EQ(cli("profiles list").out.substr(0, 30), "demo-token-0001@localhost_999\t");

  struct Case { std::string args; int status; std::string out; };
  // The order of the rows matters, as each is a new process working on the same stored state. The
  // deletion removes the profile saved above, leaving an empty list in its event, and
  // GetCloseBehavior reads back what the row before it stored. A secret key of one space counts as
  // missing.
  for (const auto& c : std::vector<Case>{
           {R"(call SaveProfile '{"server":"localhost","secretKey":" "}')", 1,
            R"({"t":"ret","id":1,"ok":false,"e":"server and profile token are required"})"},
           {"call DeleteProfile demo-token-0001@localhost_999", 0,
            R"({"t":"ev","n":"zr:profiles","p":[]})" "\n" R"({"t":"ret","id":1,"ok":true,"v":null})"},
           {"call SetCloseBehavior quit", 0, R"({"t":"ret","id":1,"ok":true,"v":null})"},
           {"call GetCloseBehavior", 0, R"({"t":"ret","id":1,"ok":true,"v":"quit"})"},
           {"call Teleport", 1, R"({"t":"ret","id":1,"ok":false,"e":"unknown method \"Teleport\""})"},
       }) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

}  // namespace
