// The proxy mode as the application runs it: `ostrell-cli connect --mode proxy --series` in
// the lab's client namespace with the desktop's proxy settings in a private keyfile. The
// settings point at the local proxy while connected; when the node goes and comes back the
// series reconnects and the same local port carries traffic again; a logout's SIGTERM puts
// the settings back, and so does the restore-only start after a kill -9.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <fstream>

#include "lab_http.h"
#include "platform/linux/netns.h"
#include "platform/linux/tunnel_lab.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using e2etest::kHttpServer;
using platform::linuxos::TunnelLab;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

// Lanes: a node that goes away ends the attempt at once (its connections close).
constexpr const char* kAccounts = R"({"accounts":[{"token":"e2e-proxy-0001",
  "profile":{"username":"e2e-proxy","service_name":"E2E VPN"},
  "open":{"transport":"tcp","cipher":"aes-128-gcm","data_port":"node","tunnel_ip":"10.77.0.2","tunnel_mtu":1400,
          "data_conn_count":2,"routing":{"version":1,"dns_servers":["198.51.100.2"]}}}]})";


// A UDP echo in the internet namespace that prints its port.
constexpr const char* kUdpEcho = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.51.100.2", 0))
print("PORT %d" % s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
)";

// SOCKS5 UDP ASSOCIATE through the local proxy: sends one datagram of each size to the echo
// and prints "<size> ok" or "<size> lost" for each.
constexpr const char* kSocksUdp = R"(
import socket, struct, sys
proxy_host, proxy_port = sys.argv[1].rsplit(":", 1)
echo_port = int(sys.argv[2])
c = socket.create_connection((proxy_host, int(proxy_port)), timeout=10)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
r = c.recv(10)
assert r[1] == 0, r
relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(3)
head = b"\x00\x00\x00\x01" + socket.inet_aton("198.51.100.2") + struct.pack(">H", echo_port)
for size in [int(x) for x in sys.argv[3:]]:
    payload = bytes((i * 7 + size) % 256 for i in range(size))
    u.sendto(head + payload, relay)
    try:
        got = u.recv(70000)
        print("%d %s" % (size, "ok" if got[10:] == payload else "wrong"), flush=True)
    except socket.timeout:
        print("%d lost" % size, flush=True)
)";

class ProxySeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
    auto lab = TunnelLab::Create("ostrell-px");
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    work_ = fs::temp_directory_path() / ("ostrell-px-" + lab_->client().name());
    config_ = work_ / "config";
    fs::create_directories(config_);
    std::ofstream(work_ / "accounts.json") << kAccounts;
    etcNetns_ = fs::path("/etc/netns") / lab_->client().name();
    fs::create_directories(etcNetns_);
    std::ofstream(etcNetns_ / "hosts") << "127.0.0.1 localhost\n203.0.113.1 node.lab.test\n";
    // The desktop's settings: GIO's keyfile backend in the test's folder, for this process
    // (gsettings) and for the command line alike.
    testsupport::setEnv("XDG_CONFIG_HOME", config_.string());
    testsupport::setEnv("GSETTINGS_BACKEND", "keyfile");

    startNode();
    http_ = std::make_unique<ChildProcess>(TunnelLab::inNamespace(lab_->internet(), {OSTRELL_PYTHON, "-c", kHttpServer}));
    httpPort_ = http_->waitForLine("PORT ", 10s);
    ASSERT_FALSE(httpPort_.empty());
    manifest_ = std::make_unique<ChildProcess>(TunnelLab::inNamespace(
        lab_->client(), {OSTRELL_PYTHON, (testsupport::fixturesDir() / "manifest_test_server.py").string(), "--certs",
                         testsupport::certsDir().string(), "--key-file", (work_ / "key.txt").string()}));
    manifestPort_ = manifest_->waitForLine("PORT ", 20s);
    ASSERT_FALSE(manifestPort_.empty());
    std::ifstream(work_ / "key.txt") >> key_;
  }
  void TearDown() override {
    cli_.reset();
    manifest_.reset();
    http_.reset();
    node_.reset();
    lab_.reset();
    std::error_code ec;
    fs::remove_all(etcNetns_, ec);
    fs::remove_all(work_, ec);
  }

  void startNode() {
    node_ = std::make_unique<ChildProcess>(TunnelLab::inNamespace(
        lab_->node(), {"sh", "-c",
                       "exec " + std::string(OSTRELL_TESTNODE_BIN) + " --config " + (work_ / "accounts.json").string() +
                           " --tcp 203.0.113.1:8603 --ws '' --udp 203.0.113.1:0 --forward-tun zrn0"
                           " --forward-addr 10.77.0.1/24 2>&1"}));
    ASSERT_FALSE(node_->waitForLine("zr-testnode: 1 account(s)", 10s).empty()) << "the node did not start";
  }

  std::vector<std::string> cli(std::vector<std::string> args) {
    std::vector<std::string> argv{"env",
                                  "OSTRELL_CLOCK_SOURCE=none",
                                  "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(),
                                  "OSTRELL_MANIFEST_URL=https://127.0.0.1:" + manifestPort_ + "/manifest?h=node.lab.test",
                                  "OSTRELL_MANIFEST_KEY=" + key_,
                                  OSTRELL_CLI_BIN,
                                  "--device-id",
                                  "linux-e2e"};
    argv.insert(argv.end(), args.begin(), args.end());
    return TunnelLab::inNamespace(lab_->client(), argv);
  }
  void startSeries() {
    cli_ = std::make_unique<ChildProcess>(
        cli({"connect", "vpn://node.lab.test:999/e2e-proxy-0001", "--series", "--mode", "proxy"}));
  }
  // The local proxy's address from the series' "zr:proxy" event.
  std::string proxyAddress() {
    const std::string prefix = R"({"t":"ev","n":"zr:proxy","p":)";
    const std::string payload = cli_->waitForLine(prefix, 20s);
    if (payload.empty()) return "";
    auto v = boost::json::parse(payload.substr(0, payload.size() - 1)).as_object();
    EXPECT_TRUE(v.at("active").as_bool());
    EXPECT_TRUE(v.at("system_proxy").as_bool()) << payload;
    return std::string(v.at("address").as_string());
  }
  bool waitStatus(const std::string& state, std::chrono::seconds timeout = 30s) {
    const std::string line = R"({"t":"ev","n":"zr:status","p":{"state":")" + state + "\"";
    return !cli_->waitForLine(line, timeout).empty();
  }
  std::string curlVia(const std::string& addr, const char* maxTime = "10") {
    auto out = platform::linuxos::runProgram(TunnelLab::inNamespace(
        lab_->client(), {"curl", "-s", "--max-time", maxTime, "--socks5-hostname", addr,
                         "http://198.51.100.2:" + httpPort_ + "/"}));
    return out ? *out : "error: " + out.error().message();
  }
  void userSettings() {
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy.https host corp.example"), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy.https port 8443"), "");
    ASSERT_EQ(testsupport::gsettings("set org.gnome.system.proxy mode manual"), "");
  }

  std::unique_ptr<TunnelLab> lab_;
  fs::path work_, config_, etcNetns_;
  std::unique_ptr<ChildProcess> node_, http_, manifest_, cli_;
  std::string httpPort_, manifestPort_, key_;
};

TEST_F(ProxySeriesTest, ReconnectsOnTheSamePortAndALogoutPutsTheSettingsBack) {
  ASSERT_NO_FATAL_FAILURE(userSettings());
  const std::string before = testsupport::settingsKeyfile(config_);
  startSeries();
  const std::string addr = proxyAddress();
  ASSERT_EQ(addr.rfind("127.0.0.1:10", 0), 0u) << addr;
  ASSERT_TRUE(waitStatus("connected")) << "no connect";
  const std::string on = testsupport::desktopProxyState();
  EXPECT_NE(on.find("org.gnome.system.proxy.http port " + addr.substr(10)), std::string::npos) << on;
  EXPECT_NE(on.find("org.gnome.system.proxy mode 'manual'"), std::string::npos);
  EXPECT_EQ(curlVia(addr), "hello from the internet namespace\n");

  node_.reset();
  ASSERT_TRUE(waitStatus("reconnecting")) << "the lost node ends the attempt";
  EXPECT_NE(curlVia(addr, "3"), "hello from the internet namespace\n") << "nothing gets through while the node is gone";
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(waitStatus("connected", 40s)) << "no reconnect";
  EXPECT_EQ(curlVia(addr), "hello from the internet namespace\n") << "the same local port carries traffic again";
  EXPECT_NE(testsupport::desktopProxyState().find("port " + addr.substr(10)), std::string::npos)
      << "the settings stayed on the local proxy across the reconnect";

  ::kill(cli_->pid(), SIGTERM);  // what a logout sends
  EXPECT_EQ(cli_->waitExit(15s), 0);
  EXPECT_EQ(testsupport::settingsKeyfile(config_), before);
  EXPECT_FALSE(fs::exists(config_ / "autostart" / "ostrell-proxy-restore.desktop"));
}

TEST_F(ProxySeriesTest, AKillWhileConnectedIsUndoneAtTheNextLogon) {
  ASSERT_NO_FATAL_FAILURE(userSettings());
  const std::string before = testsupport::settingsKeyfile(config_);
  startSeries();
  const std::string addr = proxyAddress();
  ASSERT_TRUE(waitStatus("connected"));
  ::kill(cli_->pid(), SIGKILL);
  EXPECT_EQ(cli_->waitExit(15s), 128 + 9);
  EXPECT_NE(testsupport::settingsKeyfile(config_), before);
  ChildProcess restore(cli({"--restore-system-proxy"}));
  EXPECT_EQ(restore.waitExit(30s), 0);
  EXPECT_EQ(testsupport::settingsKeyfile(config_), before);
}

// Datagrams whose IPv4 fragments once went out with a middle one marked as the last (MTU
// 1400: 1380 is not a multiple of 8) cross the tunnel both ways through SOCKS5.
TEST_F(ProxySeriesTest, UdpAssociateCarriesDatagramsOfEverySizeThatOnceGotLost) {
  ChildProcess echo(TunnelLab::inNamespace(lab_->internet(), {OSTRELL_PYTHON, "-c", kUdpEcho}));
  const std::string echoPort = echo.waitForLine("PORT ", 10s);
  ASSERT_FALSE(echoPort.empty());
  startSeries();
  const std::string addr = proxyAddress();
  ASSERT_TRUE(waitStatus("connected"));
  std::vector<std::string> argv{OSTRELL_PYTHON, "-c", kSocksUdp, addr, echoPort};
  const std::vector<int> sizes{1, 1372, 1373, 1380, 2744, 2745, 2746, 2747, 2748, 2749, 4121, 4124, 5497, 5500, 9000, 30000};
  for (int n : sizes) argv.push_back(std::to_string(n));
  ChildProcess client(TunnelLab::inNamespace(lab_->client(), argv), true);
  for (int n : sizes) {
    EXPECT_EQ(client.waitForLine(std::to_string(n) + " ", 20s), "ok") << "a datagram of " << n << " bytes";
  }
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0);
}

}  // namespace
