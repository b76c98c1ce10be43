// zr-testnode: a local provider simulator. Serves the control exchange for the accounts
// of a JSON file on plain TCP and on WebSocket over TLS, and optionally the data nodes
// that "open" hands sessions to (UDP, TCP lanes, WebSocket), until SIGTERM or SIGINT.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testnode/accounts.h"
#include "testnode/control_server.h"

namespace {

constexpr const char* kUsage =
    "usage: zr-testnode --config accounts.json [--tcp ADDR:PORT] [--ws ADDR:PORT]\n"
    "                   [--cert server.pem --key server.key] [--udp ADDR:PORT] [--data ADDR:PORT]\n"
    "                   [--forward-tun NAME [--forward-addr CIDR]... [--forward-mtu N] [--forward-delay MS]]\n"
    "                   [--https-host NAME] [--threads N]\n"
    "                   [--quic ADDR:PORT] [--quic-datagrams on|off] [--quic-max-datagram N]\n"
    "                   [--quic-drop SHARE]\n"
    "\n"
    "  --tcp  control exchange on plain TCP (default 127.0.0.1:8603; \"\" turns it off)\n"
    "  --ws   control exchange on WebSocket over TLS (default 127.0.0.1:443; \"\" turns it off);\n"
    "         also the WebSocket data path /api/v3/sync/stream when a data node runs\n"
    "  --udp  UDP data node for \"open\" (port 0 picks a free one; default off)\n"
    "  --data TCP data listener: TCP lanes, and HTTPS Split over TLS on the same port (told\n"
    "         apart by the first byte). Default: the --udp address and port, or a free port\n"
    "         on that address when the port is taken; \"\" turns it off. Without --udp and\n"
    "         --data \"open\" answers data_port 0\n"
    "         \"open\" answers, as data_port, the port of the transport the node chose: the\n"
    "         UDP node's for udp, the QUIC node's for quic, the data listener's for tcp and https, the\n"
    "         WebSocket listener's for ws\n"
    "  --cert, --key   the TLS certificate (chain) and key in PEM, for --ws and HTTPS Split;\n"
    "                  without them the data listener refuses TLS connections\n"
    "  --https-host    the Host HTTPS Split requests must name (the certificate's name); default:\n"
    "                  any name that is not an IP address. HTTPS Split control is\n"
    "                  POST /api/v3/sync/requests on the --ws listener\n"
    "  --forward-tun   forward tunnel traffic through a TUN device of this name (created in\n"
    "                  the process's network namespace) instead of answering it in process;\n"
    "                  needs --udp or --data. The kernel's answers go back to the session whose\n"
    "                  tunnel address they are sent to, over the carrier it speaks on\n"
    "  --forward-addr  an address with prefix for that device (10.77.0.1/24, fd77::1/64);\n"
    "                  may be given more than once\n"
    "  --forward-mtu   the device's MTU (default 1500)\n"
    "  --forward-delay hold every packet from a client this many milliseconds before it enters\n"
    "                  the TUN (added round-trip time for benchmarks; default 0)\n"
    "  --threads       threads for the control exchanges and the stream connections (default 2)\n"
    "  --quic          the QUIC data node (ALPN zrcore/1; needs --cert and a data node). Default:\n"
    "                  a free UDP port on the --udp (or --data) address; \"\" turns it off.\n"
    "                  \"open\" answers its port for transport quic\n"
    "  --quic-datagrams    offer QUIC datagrams (default on); off makes clients use a stream\n"
    "  --quic-max-datagram the largest DATAGRAM frame the node takes (default 1400)\n"
    "  --quic-drop         the share of QUIC packets dropped in each direction (default 0)\n";

// Returns the exit status as well as printing, so main() can leave with "return usage()" from
// wherever a check fails. The text goes to stderr here, while --help prints it to stdout and
// counts as success.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string config, tcp = "127.0.0.1:8603", ws = "127.0.0.1:443", cert, key, udp;
  std::optional<std::string> data;
  std::string httpsHost;
  int threads = 2;
  std::optional<std::string> quic;
  bool quicDatagrams = true;
  std::uint64_t quicMaxDatagram = 1400;
  double quicDrop = 0;
  testnode::Forwarding forward;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    if (a == "--config") config = v;
    else if (a == "--tcp") tcp = v;
    else if (a == "--ws") ws = v;
    else if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
    else if (a == "--udp") udp = v;
    else if (a == "--data") data = v;
    else if (a == "--https-host") httpsHost = v;
    else if (a == "--quic") quic = v;
    else if (a == "--quic-datagrams") {
      if (v != "on" && v != "off") return usage();
      quicDatagrams = v == "on";
    } else if (a == "--quic-max-datagram") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 65535) return usage();
      quicMaxDatagram = std::uint64_t(n);
    } else if (a == "--quic-drop") {
      char* end = nullptr;
      const double p = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(p >= 0 && p <= 1)) return usage();
      quicDrop = p;
    }
    else if (a == "--threads") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 64) return usage();
      threads = int(n);
    }
    else if (a == "--forward-tun") forward.tun = v;
    else if (a == "--forward-addr") forward.addresses.push_back(v);
    else if (a == "--forward-mtu") {
      char* end = nullptr;
      const long mtu = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || mtu < 68 || mtu > 65535) return usage();
      forward.mtu = int(mtu);
    } else if (a == "--forward-delay") {
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms < 0 || ms > 10000) return usage();
      forward.delay = std::chrono::milliseconds(ms);
    } else return usage();
  }
  if (config.empty() || (!ws.empty() && (cert.empty() || key.empty())) || cert.empty() != key.empty()) return usage();
  const bool dataNode = !udp.empty() || (data && !data->empty());
  if ((!forward.tun.empty() && !dataNode) || (forward.tun.empty() && !forward.addresses.empty()))
    return usage();

  auto accounts = testnode::Accounts::load(config);
  if (!accounts) {
    std::fprintf(stderr, "zr-testnode: %s\n", accounts.error().message().c_str());
    return 1;
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testnode::ControlServer::Options opts;
  opts.accounts = std::move(*accounts);
  opts.tcpListen = tcp;
  opts.wsListen = ws;
  opts.certFile = cert;
  opts.keyFile = key;
  opts.udpListen = udp;
  opts.dataListen = data;
  opts.forward = forward;
  opts.threads = threads;
  opts.httpsHost = httpsHost;
  opts.quicListen = quic;
  opts.quicDatagrams = quicDatagrams;
  opts.quicMaxDatagramFrame = quicMaxDatagram;
  opts.quicDropShare = quicDrop;
  opts.log = [](std::string_view line) {
    std::fprintf(stderr, "zr-testnode: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  const std::size_t accountCount = opts.accounts.list().size();
  testnode::ControlServer server(std::move(opts));
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "zr-testnode: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string udpText =
      server.udpNode() ? fmt::format("port {}", server.udpNode()->port()) : std::string("off");
  const std::string dataText = server.streamNode() && server.streamNode()->port()
                                   ? fmt::format("port {}", server.streamNode()->port())
                                   : std::string("off");
  const std::string quicText =
      server.quicNode() ? fmt::format("port {}", server.quicNode()->port()) : std::string("off");
  std::fprintf(stderr, "zr-testnode: %zu account(s); control tcp %s, ws %s; udp node %s; tcp data %s; quic %s\n",
               accountCount, tcp.empty() ? "off" : tcp.c_str(), ws.empty() ? "off" : ws.c_str(), udpText.c_str(),
               dataText.c_str(), quicText.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "zr-testnode: stopping on signal %d\n", sig);
  server.stop();
  return 0;
}
