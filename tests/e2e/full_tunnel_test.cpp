// The full tunnel end to end, as a person runs it: `ostrell-cli connect` in a client
// namespace, the simulator's node forwarding to an internet namespace, real traffic with
// curl, and what is left of the client's network configuration afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab_http.h"
#include "platform/linux/netns.h"
#include "platform/linux/tunnel_lab.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using e2etest::kHttpServer;
using platform::linuxos::TunnelLab;
using namespace std::chrono_literals;

constexpr const char* kAccounts = R"({"accounts":[{"token":"e2e-token-0001",
  "profile":{"username":"e2e","service_name":"E2E VPN","server_caps":["node_endpoints_v1","https_split_v1"]},
  "open":{"transport":"udp","cipher":"aes-128-gcm","data_port":"node","tunnel_ip":"10.77.0.2",
          "tunnel_mtu":1400,"routing":{"version":1,"dns_servers":["10.77.0.1"]},
          "transport_for":{"tcp":"tcp","ws":"ws","https":"https","quic":"quic"},"data_conn_count":4,
          "server_caps":["node_endpoints_v1","https_split_v1"]}},
  {"token":"e2e-routing-0001","profile":{"username":"e2e-routing","service_name":"E2E VPN"},
  "open":{"transport":"udp","cipher":"aes-128-gcm","data_port":"node","tunnel_ip":"10.77.0.2","tunnel_mtu":1400,
          "routing":{"version":1,"dns_servers":["198.51.100.2"],"direct_domains":["direct.lab.test"],
                     "direct_ips":["198.51.100.50"],
                     "rules":[{"type":"field","domain":["regexp:^rx[0-9]+\\.lab\\.test$"],"ip":["198.51.100.64/28"],
                               "outboundTag":" Direct "}]}}},
  {"token":"e2e-malformed-0001","profile":{"username":"e2e-malformed","service_name":"E2E VPN"},
  "open":{"transport":"udp","cipher":"aes-128-gcm","data_port":"node","tunnel_ip":"10.77.0.2","tunnel_mtu":1400,
          "routing":{"version":1,"dns_servers":["10.77.0.1"]},"faults":{"malformed":1}}},
  {"token":"e2e-stall-0001","profile":{"username":"e2e-stall","service_name":"E2E VPN"},
  "open":{"transport":"tcp","cipher":"aes-128-gcm","data_port":"node","tunnel_ip":"10.77.0.2","tunnel_mtu":1400,
          "routing":{"version":1,"dns_servers":["10.77.0.1"]},"faults":{"stall":{"after":3}}}}]})";

// The internet's resolver: direct names, and a name of no rule sharing one of their addresses.
const std::vector<std::string> kDnsmasq = {
    "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts", "--user=root",
    "--pid-file", "--listen-address=198.51.100.2", "--bind-interfaces",
    "--host-record=www.direct.lab.test,198.51.100.7", "--host-record=www.direct.lab.test,198.51.100.8",
    "--host-record=shared.lab.test,198.51.100.8", "--host-record=rx7.lab.test,198.51.100.9",
    "--host-record=web.lab.test,198.51.100.2"};

class FullTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
    auto lab = TunnelLab::Create("ostrell-e2e");
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    work_ = fs::temp_directory_path() / ("ostrell-e2e-" + lab_->client().name());
    fs::create_directories(work_);
    std::ofstream(work_ / "accounts.json") << kAccounts;
    // `ip netns exec` mounts this over /etc/resolv.conf inside the client namespace.
    etcNetns_ = fs::path("/etc/netns") / lab_->client().name();
    fs::create_directories(etcNetns_);
    std::ofstream(etcNetns_ / "resolv.conf") << "nameserver 192.0.2.53\n";
    // The trust check vouches only for names.
    std::ofstream(etcNetns_ / "hosts") << "127.0.0.1 localhost\n203.0.113.1 node.lab.test node.test\n";

    startNode();
    http_ = std::make_unique<testsupport::ChildProcess>(
        TunnelLab::inNamespace(lab_->internet(), {OSTRELL_PYTHON, "-c", kHttpServer}));
    httpPort_ = http_->waitForLine("PORT ", 10s);
    ASSERT_FALSE(httpPort_.empty()) << "the HTTP server did not start";
  }

  // The client goes first, while its node and namespaces still exist, and the lab goes after the
  // processes that run in it. The error_code overloads keep a failed removal from throwing out of
  // the cleanup.
  void TearDown() override {
    cli_.reset();
    http_.reset();
    node_.reset();
    lab_.reset();
    std::error_code ec;
    fs::remove_all(etcNetns_, ec);
    fs::remove_all(work_, ec);
  }

  // The stream transports need the TLS listener (WebSocket, HTTPS Split control) with the
  // test CA's certificate, which names node.lab.test and 203.0.113.1.
  void startNode(bool tls = false) {
    const auto certs = testsupport::certsDir();
    const std::string ws = tls ? " --ws 203.0.113.1:443 --cert " + (certs / "server.pem").string() + " --key " +
                                     (certs / "server.key").string() + " --data 203.0.113.1:8443"
                               : " --ws ''";
    node_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(
        lab_->node(),
        {"sh", "-c",
         "exec " + std::string(OSTRELL_TESTNODE_BIN) + " --config " + (work_ / "accounts.json").string() +
             " --tcp 203.0.113.1:8603" + ws + " --udp 203.0.113.1:0 --forward-tun zrn0 --forward-addr 10.77.0.1/24"
             " 2>&1"}));
    ASSERT_FALSE(node_->waitForLine("zr-testnode: 4 account(s)", 10s).empty()) << "the node did not start";
  }

  // Connects and waits for the "Connected:" line.
  // Connects and waits for the "Connected:" line; a line starting with lineBefore is waited
  // for first.
  void connect(const std::string& transport = "", const std::string& token = "e2e-token-0001",
               const std::vector<std::string>& extra = {}, const std::string& lineBefore = "") {
    std::vector<std::string> argv = {"env", "OSTRELL_CLOCK_SOURCE=none",
                                     "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(),
                                     OSTRELL_CLI_BIN, "--device-id", "linux-e2e", "connect"};
    if (transport.empty()) {
      argv.push_back("vpn://203.0.113.1:999/" + token);
    } else {
      // HTTPS Split needs a node name; the others take it as well.
      argv.insert(argv.end(), {"vpn://node.lab.test:999/" + token, "--transport", transport});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(lab_->client(), argv));
    if (!lineBefore.empty()) {
      ASSERT_FALSE(cli_->waitForLine(lineBefore, 20s).empty()) << lineBefore;
    }
    ASSERT_FALSE(cli_->waitForLine("Connected: ", 20s).empty()) << "the tunnel did not come up";
  }

  // A failure comes back as text beginning with "error: ", so a test can look for "error" where a
  // command should fail, and a comparison with expected output prints the reason when it fails
  // unexpectedly.
  std::string inClient(std::vector<std::string> argv) {
    auto out = platform::linuxos::runProgram(TunnelLab::inNamespace(lab_->client(), std::move(argv)));
    return out ? *out : "error: " + out.error().message();
  }

  // The limit is in seconds. Calls that are expected to fail pass a short one, because they may
  // have to wait it out in full. With -s curl stays quiet, so the result is either the body or the
  // text from inClient.
  std::string curl(const char* maxTime = "10") {
    return inClient({"curl", "-s", "--max-time", maxTime, "http://198.51.100.2:" + httpPort_ + "/"});
  }

  // The series trusts only signed names: a manifest server in the client namespace that
  // vouches for node.lab.test, and the environment that points the client at it.
  std::vector<std::string> trustNodeName() {
    manifest_ = std::make_unique<testsupport::ChildProcess>(
        TunnelLab::inNamespace(lab_->client(), {OSTRELL_PYTHON,
                                                (testsupport::fixturesDir() / "manifest_test_server.py").string(),
                                                "--certs", testsupport::certsDir().string(), "--key-file",
                                                (work_ / "key.txt").string()}));
    const std::string port = manifest_->waitForLine("PORT ", 20s);
    EXPECT_FALSE(port.empty()) << "the manifest server did not start";
    if (port.empty()) return {};
    std::ifstream keyFile(work_ / "key.txt");
    std::string key;
    std::getline(keyFile, key);
    return {"SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(),
            "OSTRELL_MANIFEST_URL=https://127.0.0.1:" + port + "/manifest?h=node.lab.test",
            "OSTRELL_MANIFEST_KEY=" + key};
  }

  std::unique_ptr<TunnelLab> lab_;
  fs::path work_, etcNetns_;
  std::unique_ptr<testsupport::ChildProcess> node_, http_, cli_, manifest_;
  std::string httpPort_;
};

// What leaves the client's physical interface other than to the node (link-local neighbour
// discovery excepted) while a program in the client namespace keeps trying to get out by TCP,
// UDP, ICMP and DNS to the physical network's resolver.
class LeakWatch {
 public:
  LeakWatch(const platform::linuxos::NetNamespace& client, fs::path pcap) : client_(client), pcap_(std::move(pcap)) {
    capture_ = std::make_unique<testsupport::ChildProcess>(
        TunnelLab::inNamespace(client, {"tcpdump", "-i", "ph0", "-Q", "out", "-n", "-U", "-w", pcap_.string(),
                                        "not host 203.0.113.1 and not arp and not (icmp6 and "
                                        "ip6[40] >= 133 and ip6[40] <= 136)"}),
        true);
    ready_ = !capture_->waitForLine("tcpdump: listening on ", 10s).empty();
    prober_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(client, {OSTRELL_PYTHON, "-c", kTryToGetOut}));
  }
  bool ready() const { return ready_; }
  // Stops watching; the packets seen.
  long stop() {
    prober_.reset();
    ::kill(capture_->pid(), SIGINT);
    capture_->waitExit(10s);
    auto out = platform::linuxos::runProgram(TunnelLab::inNamespace(client_, {"tcpdump", "-n", "-r", pcap_.string()}));
    lines_ = out ? *out : "";
    return static_cast<long>(std::count(lines_.begin(), lines_.end(), '\n'));
  }
  const std::string& seen() const { return lines_; }

 private:
  static constexpr const char* kTryToGetOut = R"(
import socket, time
while True:
    for f in (lambda: socket.create_connection(("198.51.100.2", 80), 0.2),
              lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("198.51.100.2", 9)),
              lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).sendto(
                  b"\x08\x00\xf7\xff\x00\x00\x00\x00", ("198.51.100.2", 0)),
              lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"\x00" * 12, ("192.0.2.53", 53))):
        try: f()
        except OSError: pass
    time.sleep(0.1)
)";
  const platform::linuxos::NetNamespace& client_;
  fs::path pcap_;
  std::unique_ptr<testsupport::ChildProcess> capture_, prober_;
  bool ready_ = false;
  std::string lines_;
};

TEST_F(FullTunnelTest, TrafficGoesThroughTheTunnelAndNothingIsLeftAfterwards) {
  EXPECT_NE(curl("2").find("error"), std::string::npos) << "without the tunnel the internet is out of reach";
  // A tunnel that died without cleaning up left its DNS: the next start puts the original
  // back even when its own run goes nowhere.
  std::ofstream(etcNetns_ / "resolv.conf") << "# Written by Ostrell for the tunnel interface ZR;\n"
                                              "nameserver 10.77.0.1\n#ostrell-previous nameserver 192.0.2.53\n";
  EXPECT_NE(inClient({"sh", "-c", std::string(OSTRELL_CLI_BIN) + " connect vpn://203.0.113.1:999/not-a-customer 2>&1; true"})
                .find("ostrell: /etc/resolv.conf restored: the tunnel interface ZR that set it is gone"),
            std::string::npos);
  EXPECT_EQ(inClient({"cat", "/etc/resolv.conf"}), "nameserver 192.0.2.53\n");
  connect();

  EXPECT_EQ(curl(), "hello from the internet namespace\n");
  EXPECT_EQ(http_->waitForLine("FROM ", 5s), "198.51.100.1") << "the request left through the node's NAT";

  EXPECT_NE(inClient({"ip", "route", "get", "203.0.113.1"}).find("dev ph0"), std::string::npos)
      << "the node's address stays on the physical path";
  EXPECT_NE(inClient({"ip", "route", "get", "198.51.100.2"}).find("dev ZR"), std::string::npos);
  const std::string resolv = inClient({"cat", "/etc/resolv.conf"});
  EXPECT_NE(resolv.find("\nnameserver 10.77.0.1\n"), std::string::npos) << resolv;

  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0) << "a cancelled run exits 0";
  EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos) << inClient({"ip", "-o", "route"});
  EXPECT_EQ(inClient({"ip", "route", "get", "203.0.113.1"}).find("proto static"), std::string::npos);
  EXPECT_NE(inClient({"ip", "link", "show", "ZR"}).find("error"), std::string::npos) << "the TUN device is gone";
  EXPECT_EQ(inClient({"cat", "/etc/resolv.conf"}), "nameserver 192.0.2.53\n");
}

TEST_F(FullTunnelTest, TheStreamAndQuicTransportsCarryTheTunnel) {
  // The old node must be gone before startNode runs, because the new one listens on the same TCP
  // address and startNode would start it before releasing the old one.
  node_.reset();
  // A fatal failure in a helper only returns from the helper. The wrapper turns it into the end of
  // the test, so the loop doesn't go on without a node.
  ASSERT_NO_FATAL_FAILURE(startNode(true));
  // One node serves all four runs, each using the entry of the same name under transport_for in
  // kAccounts.
  for (const std::string transport : {"tcp", "ws", "https", "quic"}) {
    SCOPED_TRACE(transport);
    ASSERT_NO_FATAL_FAILURE(connect(transport));
    EXPECT_EQ(curl(), "hello from the internet namespace\n");
    if (transport == "quic") {
      EXPECT_FALSE(node_->waitForLine("zr-testnode: data quic ", 5s).empty());
      // Passes only if the returned text contains " on datagrams"; a timeout gives an empty string
      // and fails too.
      EXPECT_FALSE(node_->waitForLine("zr-testnode: data quic ", 5s).find(" on datagrams") == std::string::npos);
    }
    EXPECT_NE(inClient({"ip", "route", "get", "203.0.113.1"}).find("dev ph0"), std::string::npos)
        << "the node's address stays on the physical path";
    ::kill(cli_->pid(), SIGTERM);
    EXPECT_EQ(cli_->waitExit(15s), 0);
    EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos);
  }
}

TEST_F(FullTunnelTest, ADefaultGatewayChangeEndsTheRun) {
  connect();
  // `ip route replace` prints nothing when it succeeds, so the empty string means success and
  // anything else is the error text.
  ASSERT_EQ(inClient({"ip", "route", "replace", "default", "via", TunnelLab::kOtherGateway}), "");
  // The prefix and the returned rest together check the whole message, including the new gateway's
  // address.
  EXPECT_EQ(cli_->waitForLine("Сеть сменилась (шлюз 192.0.2.254)", 15s), " — пересобираем туннель");
  // Exit code 1 tells a run that ended by itself from a cancelled one, which exits 0.
  EXPECT_EQ(cli_->waitExit(15s), 1);
  EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos);
}

TEST_F(FullTunnelTest, ANodeThatFallsSilentEndsTheRun) {
  connect();
  EXPECT_EQ(curl(), "hello from the internet namespace\n") << "the data path was alive";
  node_.reset();  // the node is gone; nothing answers any more
  // The longest wait in these tests: the client has to conclude from missing answers that the node
  // is gone. What follows the prefix is not checked.
  EXPECT_FALSE(cli_->waitForLine("Туннель молчит ", 45s).empty());
  EXPECT_EQ(cli_->waitExit(15s), 1);
  EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos);
}

// Before every reply the node sends an authentic frame whose packet has IP version 0: the
// kernel refuses each with EINVAL, the client counts and drops them, and the tunnel carries on.
TEST_F(FullTunnelTest, MalformedPacketsFromTheNodeAreDroppedAndTheTunnelCarriesOn) {
  connect("", "e2e-malformed-0001");
  EXPECT_EQ(curl(), "hello from the internet namespace\n");
  const std::string refused = cli_->waitForLine("adapter refused ", 10s);
  EXPECT_NE(refused.find(" malformed packet(s) from the node ("), std::string::npos) << refused;
  EXPECT_EQ(curl(), "hello from the internet namespace\n") << "the run went on";
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0) << "a cancelled run exits 0, not with the device's error";
}

// The node takes the lane and then stops reading it while the client uploads: the lane's
// writes block, the watchdog still ends the attempt with the silence report, and the series
// connects again.
TEST_F(FullTunnelTest, ANodeThatStopsReadingEndsTheAttemptAndTheSeriesReconnects) {
  std::vector<std::string> trust;
  ASSERT_NO_FATAL_FAILURE(trust = trustNodeName());
  ASSERT_EQ(trust.size(), 3u);
  std::vector<std::string> argv = {"env",    "OSTRELL_CLOCK_SOURCE=none",
                                   "OSTRELL_SERVICE_SOCKET=" + (work_ / "none.sock").string(),
                                   "XDG_CONFIG_HOME=" + (work_ / "stall").string(),
                                   trust[0], trust[1], trust[2], OSTRELL_CLI_BIN, "--device-id", "linux-e2e", "connect",
                                   "vpn://node.lab.test:999/e2e-stall-0001", "--series"};
  cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(lab_->client(), argv));
  const std::string connected = R"({"t":"ev","n":"zr:status","p":{"state":"connected","transport":"tcp"}})";
  ASSERT_FALSE(cli_->waitForLine(connected.substr(0, connected.size() - 2), 30s).empty()) << "no connect";
  // Megabytes of uploads the node never takes: they fill the lane's buffers.
  inClient({OSTRELL_PYTHON, "-c",
            "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "for i in range(20000): s.sendto(b'x'*1200, ('198.51.100.2', 9))"});
  const std::string silent = cli_->waitForLine(
      R"({"t":"ev","n":"zr:log","p":"Tunnel error, reconnecting: tunnel stopped: data path silent for 3)", 45s);
  EXPECT_FALSE(silent.empty()) << "no silence report";
  const std::string reconnecting = R"({"t":"ev","n":"zr:status","p":{"state":"reconnecting"}})";
  EXPECT_FALSE(cli_->waitForLine(reconnecting.substr(0, reconnecting.size() - 2), 15s).empty());
  EXPECT_FALSE(cli_->waitForLine(connected.substr(0, connected.size() - 2), 30s).empty()) << "no reconnect";
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0);
}

// The provider's direct addresses get routes via the physical gateway while connected; a DNS
// answer through the tunnel for a direct name adds host routes for its addresses, and one for
// another name sharing an address takes that route away again; BitTorrent traffic gets a
// route of its own and then leaves by the physical interface. Nothing is left afterwards.
TEST_F(FullTunnelTest, DirectRoutesFollowThePolicyTheDNSAnswersAndTorrentTraffic) {
  testsupport::ChildProcess dns(TunnelLab::inNamespace(lab_->internet(), kDnsmasq), true);
  ASSERT_NE(dns.waitForLine("dnsmasq[", 10s).find("started"), std::string::npos) << "dnsmasq did not start";
  // Route changes in the client's namespace, as they happen.
  testsupport::ChildProcess routes(TunnelLab::inNamespace(lab_->client(), {"ip", "monitor", "route"}));
  connect("", "e2e-routing-0001");
  const std::string via = " via 192.0.2.1 dev ph0";
  const auto hostRoutes = [&] {
    std::set<std::string> out;
    std::istringstream table(inClient({"ip", "-o", "route"}));
    for (std::string line; std::getline(table, line);) {
      if (line.find(via) != std::string::npos && line.starts_with("198.51.100.")) out.insert(line.substr(0, line.find(' ')));
    }
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(hostRoutes(), (Set{"198.51.100.50", "198.51.100.64/28"})) << "the policy's direct addresses";

  EXPECT_NE(inClient({"getent", "ahostsv4", "www.direct.lab.test"}).find("198.51.100.8"), std::string::npos);
  EXPECT_FALSE(routes.waitForLine("198.51.100.7" + via, 10s).empty());
  EXPECT_FALSE(routes.waitForLine("198.51.100.8" + via, 10s).empty());
  EXPECT_NE(inClient({"getent", "ahostsv4", "shared.lab.test"}).find("198.51.100.8"), std::string::npos);
  EXPECT_FALSE(routes.waitForLine("Deleted 198.51.100.8" + via, 10s).empty()) << "the tunnel wins a shared address";
  // Answers are handled in order: once the later name's route is there, the repeated answer
  // before it has been seen, and it did not bring the declined address back.
  inClient({"getent", "ahostsv4", "www.direct.lab.test"});
  inClient({"getent", "ahostsv4", "rx7.lab.test"});
  EXPECT_FALSE(routes.waitForLine("198.51.100.9" + via, 10s).empty()) << "a regexp rule's name";
  EXPECT_EQ(hostRoutes(), (Set{"198.51.100.50", "198.51.100.64/28", "198.51.100.7", "198.51.100.9"}));

  // A connection to the common torrent port: its first SYN is dropped, the route appears,
  // and the retransmissions reach the node from the client's side, where it counts them.
  auto before = lab_->forwardDrops();
  ASSERT_TRUE(before) << before.error().message();
  inClient({OSTRELL_PYTHON, "-c",
            "import socket\ns=socket.socket()\ns.settimeout(4)\ntry: s.connect(('198.51.100.99', 51413))\n"
            "except OSError: pass"});
  EXPECT_FALSE(routes.waitForLine("198.51.100.99" + via, 1s).empty());
  auto after = lab_->forwardDrops();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before) << "the torrent connection left by the physical interface";

  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0);
  EXPECT_EQ(hostRoutes(), Set{}) << inClient({"ip", "-o", "route"});
}

TEST_F(FullTunnelTest, WithoutTheProviderRulesEverythingStaysInTheTunnel) {
  connect("", "e2e-routing-0001", {"--no-provider-rules"},
          "Правила провайдера выключены: прямой выход не применяется (доменов 2, адресов 2) — весь трафик");
  const std::string table = inClient({"ip", "-o", "route"});
  EXPECT_EQ(table.find("198.51.100.50"), std::string::npos) << table;
  EXPECT_EQ(table.find("198.51.100.64"), std::string::npos) << table;
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0);
}

// Proxy mode: no adapter, the session ends in the userspace stack, and real clients use the
// local proxy; names are resolved through the tunnel by the provider's resolver.
TEST_F(FullTunnelTest, ProxyModeCarriesSocksAndHttpClientsThroughTheTunnel) {
  testsupport::ChildProcess dns(TunnelLab::inNamespace(lab_->internet(), kDnsmasq), true);
  ASSERT_NE(dns.waitForLine("dnsmasq[", 10s).find("started"), std::string::npos) << "dnsmasq did not start";
  std::vector<std::string> argv = {"env", "OSTRELL_CLOCK_SOURCE=none",
                                   "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(), OSTRELL_CLI_BIN,
                                   "--device-id", "linux-e2e", "connect", "vpn://203.0.113.1:999/e2e-routing-0001",
                                   "--mode", "proxy"};
  cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(lab_->client(), argv));
  const std::string proxy = cli_->waitForLine("Local proxy: ", 20s);
  ASSERT_EQ(proxy.rfind("127.0.0.1:10", 0), 0u) << proxy;
  const std::string addr = proxy.substr(0, proxy.find(' '));
  ASSERT_EQ(cli_->waitForLine("Connected: adapter=proxy ", 20s).substr(0, 13), "ip=10.77.0.2 ");
  EXPECT_NE(inClient({"ip", "link", "show", "ZR"}).find("error"), std::string::npos) << "no adapter in proxy mode";

  const std::string url = "http://web.lab.test:" + httpPort_ + "/";
  EXPECT_EQ(inClient({"curl", "-s", "--max-time", "10", "--socks5-hostname", addr, url}),
            "hello from the internet namespace\n");
  EXPECT_EQ(http_->waitForLine("FROM ", 5s), "198.51.100.1") << "the request left through the node's NAT";
  EXPECT_EQ(inClient({"curl", "-s", "--max-time", "10", "-x", "http://" + addr, url}),
            "hello from the internet namespace\n");
  EXPECT_EQ(http_->waitForLine("FROM ", 5s), "198.51.100.1");

  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->waitExit(15s), 0);
  EXPECT_NE(inClient({"curl", "-s", "--max-time", "2", "--socks5-hostname", addr, url}).find("error"),
            std::string::npos) << "the proxy is gone with the command";
}

// The series with and without the kill switch while the node is gone: the run ends (the
// gateway flips), the next attempts find no node, and the client's traffic must not leave
// through the physical interface — the node drops and counts whatever reaches it from the
// client's side, so its counter is the leak detector. Without the kill switch the same
// sequence must leak, which shows the detector sees it.
TEST_F(FullTunnelTest, TheKillSwitchHoldsTrafficBetweenAttemptsAndTheSeriesReconnects) {
  std::vector<std::string> trust;
  ASSERT_NO_FATAL_FAILURE(trust = trustNodeName());
  ASSERT_EQ(trust.size(), 3u);

  struct Case {
    bool killSwitch;
    bool viaService;  // the tunnel runs in ostrell-service, the series in the command line
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{true, false, "kill switch in process"},
                                         {true, true, "kill switch through the service"},
                                         {false, false, "no kill switch"}}) {
    SCOPED_TRACE(c.name);
    const bool killSwitch = c.killSwitch;
    std::unique_ptr<testsupport::ChildProcess> service;
    const std::string socket = (work_ / "service.sock").string();
    if (c.viaService) {
      service = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(
          lab_->client(), {"sh", "-c",
                           "exec " + std::string(OSTRELL_SERVICE_BIN) + " --socket " + socket +
                               " --control-host node.lab.test 2>&1"}));
      ASSERT_EQ(service->waitForLine("LISTENING ", 20s), socket) << "the service did not start";
    }
    std::vector<std::string> argv{"env",
                                  "OSTRELL_SERVICE_SOCKET=" + (c.viaService ? socket : (work_ / "none.sock").string()),
                                  "OSTRELL_CLOCK_SOURCE=none",
                                  "XDG_CONFIG_HOME=" + (work_ / c.name).string(),
                                  trust[0],
                                  trust[1],
                                  trust[2],
                                  OSTRELL_CLI_BIN,
                                  "--device-id",
                                  "linux-e2e",
                                  "connect",
                                  "vpn://node.lab.test:999/e2e-token-0001",
                                  "--series"};
    if (killSwitch) argv.push_back("--kill-switch");
    cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(lab_->client(), argv));
    const std::string connected = R"({"t":"ev","n":"zr:status","p":{"state":"connected","transport":"udp"}})";
    ASSERT_FALSE(cli_->waitForLine(connected.substr(0, connected.size() - 2), 30s).empty()) << "no connect";
    EXPECT_EQ(curl(), "hello from the internet namespace\n");
    if (service) {
      // The tunnel runs in the service, whose log never shows the token.
      const std::string run = service->waitForLine("run=", 5s);
      EXPECT_NE(run.find(" server=node.lab.test:999"), std::string::npos) << run;
      EXPECT_EQ(run.find("e2e-token-0001"), std::string::npos) << run;
      EXPECT_EQ(run.find(" hold=- "), std::string::npos) << "a kill-switch series names its hold: " << run;
    }
    auto before = lab_->forwardDrops();
    ASSERT_TRUE(before) << before.error().message();
    LeakWatch watch(lab_->client(), work_ / (std::string(c.name) + ".pcap"));
    ASSERT_TRUE(watch.ready()) << "tcpdump did not start";

    // The node goes; the gateway flip ends the attempt within seconds.
    node_.reset();
    ASSERT_EQ(inClient({"ip", "route", "replace", "default", "via", TunnelLab::kOtherGateway}), "");
    const std::string reconnecting = R"({"t":"ev","n":"zr:status","p":{"state":"reconnecting"}})";
    ASSERT_FALSE(cli_->waitForLine(reconnecting.substr(0, reconnecting.size() - 2), 30s).empty());
    EXPECT_NE(curl("3").find("error"), std::string::npos) << "nothing answers while the node is gone";
    auto after = lab_->forwardDrops();
    ASSERT_TRUE(after);
    std::printf("%s: packets from the client dropped by the node: %llu\n", c.name,
                static_cast<unsigned long long>(*after - *before));
    const long leaked = watch.stop();
    std::printf("%s: packets out of ph0 outside the tunnel: %ld\n", c.name, leaked);
    if (killSwitch) {
      EXPECT_EQ(*after, *before) << "packets left through the physical interface";
      EXPECT_EQ(leaked, 0) << watch.seen().substr(0, 2000);
    } else {
      EXPECT_GT(*after, *before) << "without the kill switch the detector must see the leak";
      EXPECT_GT(leaked, 0) << "without the kill switch tcpdump must see the leak";
    }

    // The node comes back: the series connects again.
    startNode();
    EXPECT_FALSE(cli_->waitForLine(connected.substr(0, connected.size() - 2), 40s).empty()) << "no reconnect";
    EXPECT_EQ(curl(), "hello from the internet namespace\n");

    ::kill(cli_->pid(), SIGTERM);
    EXPECT_EQ(cli_->waitExit(15s), 0);
    if (service) {
      // The release reaches the service, which takes the held adapter down.
      const std::string released = service->waitForLine("release_hold hold=", 15s);
      EXPECT_NE(released.find("found=true"), std::string::npos) << released;
      for (int i = 0; i < 100 && inClient({"ip", "-o", "route"}).find("ZR") != std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos) << "the release removes the routes";
    ASSERT_EQ(inClient({"ip", "route", "replace", "default", "via", TunnelLab::kGateway}), "");
  }
}

// The service's boundary against the other local accounts, with a root series and its kill
// switch running in it: a stranger is refused, a member's run for a server nobody trusts is
// refused before any route changes, a member's run for a trusted one is answered busy, and
// nothing leaves by the physical interface meanwhile. Killed outright, the series leaves its
// hold for the grace, then the network comes back and the next series connects. Killed
// outright, the service leaves its DNS in resolv.conf, which its next start puts back.
TEST_F(FullTunnelTest, TheServiceHoldsItsBoundaryAgainstOtherLocalAccounts) {
  const std::string socket = (work_ / "service.sock").string();
  const auto startService = [&] {
    return std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(
        lab_->client(), {"sh", "-c",
                         "exec " + std::string(OSTRELL_SERVICE_BIN) + " --socket " + socket +
                             " --group nogroup --hold-grace 3 2>&1"}));
  };
  auto service = startService();
  ASSERT_EQ(service->waitForLine("LISTENING ", 20s), socket) << "the service did not start";
  const fs::path pcap = work_ / "out.pcap";
  auto capture = std::make_unique<testsupport::ChildProcess>(
      TunnelLab::inNamespace(lab_->client(), {"tcpdump", "-i", "ph0", "-Q", "out", "-n", "-U", "-w", pcap.string(),
                                              "dst", "net", "198.51.100.0/24"}),
      true);
  ASSERT_FALSE(capture->waitForLine("tcpdump: listening on ", 10s).empty()) << "tcpdump did not start";
  const auto leaks = [&] {
    ::kill(capture->pid(), SIGINT);
    capture->waitExit(10s);
    const std::string out = inClient({"tcpdump", "-n", "-r", pcap.string()});
    return std::count(out.begin(), out.end(), '\n');
  };

  const auto series = [&] {
    cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(
        lab_->client(), {"env", "OSTRELL_SERVICE_SOCKET=" + socket, "OSTRELL_CLOCK_SOURCE=none",
                         "XDG_CONFIG_HOME=" + (work_ / "config").string(),
                         "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string(), OSTRELL_CLI_BIN,
                         "--device-id", "linux-e2e", "connect", "vpn://node.test:999/e2e-token-0001", "--series",
                         "--kill-switch"}));
    const std::string connected = R"({"t":"ev","n":"zr:status","p":{"state":"connected","transport":"udp")";
    return !cli_->waitForLine(connected, 30s).empty();
  };
  ASSERT_TRUE(series()) << "the root series did not connect";
  EXPECT_EQ(curl(), "hello from the internet namespace\n");

  const auto as = [&](int gid, const std::string& line) {
    testsupport::ChildProcess c(TunnelLab::inNamespace(
        lab_->client(), {"setpriv", "--reuid=65534", "--regid=" + std::to_string(gid), "--clear-groups", OSTRELL_PYTHON,
                         OSTRELL_SOURCE_DIR "/tests/svcipc/raw_client.py", socket, "send", line}));
    return c.waitForLine("REPLY ", 40s);
  };
  const auto runLine = [](const std::string& key) {
    return R"({"op":"run","run_id":"a1","hold_id":"ffffffffffffffffffffffff","options":{"connection_string":")" + key +
           R"(","kill_switch":true}})";
  };
  const std::string routesBefore = inClient({"ip", "-o", "route"});
  EXPECT_NE(as(65533, runLine("vpn://203.0.113.1:999/e2e-token-0001")).find("не разрешено управлять туннелем"),
            std::string::npos)
      << "a stranger";
  EXPECT_EQ(as(65534, runLine("vpn://203.0.113.1:999/e2e-token-0001")),
            R"({"kind":"done","error":"Неавторизованный сервис"})")
      << "a member, for a server nobody vouched for";
  EXPECT_EQ(as(65534, runLine("vpn://node.test:999/e2e-token-0001")),
            R"({"kind":"done","error":"туннель ostrell занят подключением другого пользователя","preempted":true})")
      << "a member, for a trusted server";
  EXPECT_EQ(inClient({"ip", "-o", "route"}), routesBefore) << "nobody else changed the routes";
  EXPECT_EQ(curl(), "hello from the internet namespace\n") << "the root series is still connected";

  // The series dies without a word; its kill switch holds for the grace, then lets go.
  ::kill(cli_->pid(), SIGKILL);
  cli_->waitExit(10s);
  EXPECT_NE(curl("2").find("error"), std::string::npos) << "the hold keeps traffic in";
  EXPECT_NE(service->waitForLine("hold=", 20s).find("of user=0 released: no client of its user for 3s"),
            std::string::npos);
  for (int i = 0; i < 100 && inClient({"ip", "-o", "route"}).find("ZR") != std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(inClient({"ip", "-o", "route"}).find("ZR"), std::string::npos) << "the hold's routes are gone";
  EXPECT_EQ(inClient({"cat", "/etc/resolv.conf"}), "nameserver 192.0.2.53\n");
  const auto leaked = leaks();
  std::printf("packets out of ph0 to the internet while held: %ld\n", static_cast<long>(leaked));
  EXPECT_EQ(leaked, 0) << "packets left in the clear";

  ASSERT_TRUE(series()) << "the next series connects";
  EXPECT_EQ(curl(), "hello from the internet namespace\n");

  // The service dies without cleaning up: its DNS stays until the next start.
  ::kill(service->pid(), SIGKILL);
  service->waitExit(10s);
  ::kill(cli_->pid(), SIGKILL);
  cli_->waitExit(10s);
  EXPECT_EQ(inClient({"head", "-c", "46", "/etc/resolv.conf"}), "# Written by Ostrell for the tunnel interface ");
  service = startService();
  EXPECT_EQ(service->waitForLine("ostrell-service: /etc/resolv.conf restored", 20s),
            ": the tunnel interface ZR that set it is gone");
  EXPECT_EQ(inClient({"cat", "/etc/resolv.conf"}), "nameserver 192.0.2.53\n");
}

// The kill switch's firewall layer when the process that holds the adapter dies: a program
// in the client namespace keeps trying to get out (TCP, UDP, ICMP, DNS to the physical
// network's resolver) while the series or the service is killed outright; tcpdump counts what
// leaves ph0 other than to the node. Without nft on the path the hold alone is left, and the
// same deaths leak: the detector sees them.
TEST_F(FullTunnelTest, TheFirewallHoldsWhenTheProcessHoldingTheAdapterDies) {
  const std::string socket = (work_ / "service.sock").string();
  const std::string cleanPath = "PATH=/usr/local/bin:/usr/bin:/bin";  // no /usr/sbin: no nft
  struct Case {
    const char* name;
    bool firewall;
    bool viaService;
  };
  std::vector<std::string> table;
  for (const auto& c : std::vector<Case>{{"series killed", true, false},
                                         {"service killed", true, true},
                                         {"series killed, hold alone", false, false}}) {
    SCOPED_TRACE(c.name);
    (void)inClient({"nft", "delete", "table", "inet", "ostrell"});  // each case from a clean slate
    std::unique_ptr<testsupport::ChildProcess> service;
    const auto startService = [&] {
      service = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(
          lab_->client(), {"sh", "-c", "exec " + std::string(OSTRELL_SERVICE_BIN) + " --socket " + socket + " 2>&1"}));
      ASSERT_EQ(service->waitForLine("LISTENING ", 20s), socket) << "the service did not start";
    };
    if (c.viaService) {
      ASSERT_NO_FATAL_FAILURE(startService());
    }
    const auto series = [&] {
      std::vector<std::string> argv{"env", "OSTRELL_SERVICE_SOCKET=" + (c.viaService ? socket : (work_ / "none").string()),
                                    "OSTRELL_CLOCK_SOURCE=none", "XDG_CONFIG_HOME=" + (work_ / c.name).string(),
                                    "SSL_CERT_FILE=" + (testsupport::certsDir() / "ca.pem").string()};
      if (!c.firewall) argv.push_back(cleanPath);
      argv.insert(argv.end(), {OSTRELL_CLI_BIN, "--device-id", "linux-e2e", "connect", "vpn://node.test:999/e2e-token-0001",
                               "--series", "--kill-switch"});
      cli_ = std::make_unique<testsupport::ChildProcess>(TunnelLab::inNamespace(lab_->client(), argv), true);
      if (c.firewall) {
        // The node is both the server and a known host: one exception, not two.
        EXPECT_EQ(cli_->waitForLine(R"({"t":"ev","n":"zr:log","p":"Kill switch: firewall blocks everything but ZR and )", 30s),
                  R"x(1 provider address(es)"})x");
      }
      return !cli_->waitForLine(R"({"t":"ev","n":"zr:status","p":{"state":"connected")", 30s).empty();
    };
    ASSERT_TRUE(series()) << "no connect";
    EXPECT_EQ(curl(), "hello from the internet namespace\n");

    LeakWatch watch(lab_->client(), work_ / (std::string(c.name) + ".pcap"));
    ASSERT_TRUE(watch.ready()) << "tcpdump did not start";

    ::kill((c.viaService ? service : cli_)->pid(), SIGKILL);
    (c.viaService ? service : cli_)->waitExit(10s);
    // The adapter went with the process; give the prober time to try every way out.
    for (int i = 0; i < 100 && inClient({"ip", "link", "show", "ZR"}).find("error") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);
    const long leaked = watch.stop();
    table.push_back(fmt::format("{}: {} packet(s) out of ph0 outside the tunnel", c.name, leaked));
    if (c.firewall) {
      EXPECT_EQ(leaked, 0) << watch.seen().substr(0, 2000);
    } else {
      EXPECT_GT(leaked, 0) << "without the firewall the detector must see the leak";
    }

    if (c.firewall) {
      // Traffic flows again once a session is back: the series again, or the service again
      // (which keeps the dead one's rules for its series to take over).
      if (c.viaService) {
        // Without the service the series ends; the service comes back and so does the user.
        ::kill(cli_->pid(), SIGKILL);
        cli_->waitExit(10s);
        ASSERT_NO_FATAL_FAILURE(startService());
        EXPECT_FALSE(service->waitForLine("kill switch: firewall rules of an earlier run kept", 5s).empty());
      }
      ASSERT_TRUE(series()) << "no reconnect";
      EXPECT_EQ(curl(), "hello from the internet namespace\n");
      ::kill(cli_->pid(), SIGTERM);
      EXPECT_EQ(cli_->waitExit(15s), 0);
      for (int i = 0; i < 100 && inClient({"nft", "list", "tables"}).find("ostrell") != std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(inClient({"nft", "list", "tables"}).find("ostrell"), std::string::npos) << "Disconnect removes the rules";
    } else {
      // A plain connect finds the rules of nobody's series and removes them.
      ::kill(cli_->pid(), SIGKILL);
      cli_->waitExit(10s);
      ASSERT_EQ(inClient({"nft", "add", "table", "inet", "ostrell"}), "");
      EXPECT_NE(inClient({"sh", "-c", std::string(OSTRELL_CLI_BIN) + " connect vpn://203.0.113.1:999/none 2>&1; true"})
                    .find("ostrell: Kill switch: firewall rules of an earlier run removed"),
                std::string::npos);
      EXPECT_EQ(inClient({"nft", "list", "tables"}).find("ostrell"), std::string::npos);
    }
    service.reset();
    cli_.reset();
  }
  for (const auto& line : table) std::printf("%s\n", line.c_str());
}

}  // namespace
