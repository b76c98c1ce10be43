// ostrell-lab: builds the client / node / internet namespaces of the tunnel lab, prints
// their names and the lab's addresses, and keeps them until SIGTERM or SIGINT, when it
// removes them again. Scripts (the tunnel benchmark) run their programs inside with
// `ip netns exec`; a lab left by a killed run is removed by the next one.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/linux/tunnel_lab.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrell-lab [--prefix NAME]\n"
    "\n"
    "Builds the lab, prints \"<role> <namespace>\" for client, node and internet, the\n"
    "addresses as \"<name> <value>\", then \"ready\", and removes it all on SIGTERM or SIGINT.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "ostrell-lab";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Blocked before anything starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  using platform::linuxos::TunnelLab;
  auto lab = TunnelLab::Create(prefix);
  if (!lab) {
    std::fprintf(stderr, "ostrell-lab: %s\n", lab.error().message().c_str());
    return 1;
  }
  std::printf("client %s\nnode %s\ninternet %s\n", (*lab)->client().name().c_str(),
              (*lab)->node().name().c_str(), (*lab)->internet().name().c_str());
  std::printf("client_addr %s\ngateway %s\nother_gateway %s\nnode_addr %s\ninternet_addr %s\n"
              "tunnel_subnet %s\ntunnel_gateway %s/%d\ntunnel_client %s\nready\n",
              TunnelLab::kClientAddr, TunnelLab::kGateway, TunnelLab::kOtherGateway, TunnelLab::kNodeAddr,
              TunnelLab::kInternetAddr, TunnelLab::kTunnelSubnet, TunnelLab::kTunnelGateway,
              TunnelLab::kTunnelPrefix, TunnelLab::kTunnelClient);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  lab->reset();
  return 0;
}
