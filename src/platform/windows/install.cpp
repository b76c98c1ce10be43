#include "platform/windows/install.h"

#include <memory>

#include "platform/windows/ip_helper.h"
#include "platform/windows/windivert_flows.h"
#include "platform/windows/wintun_device.h"
#include "platform/windows/wintun_trust.h"
#include "wintunnel/network.h"
#include "wintunnel/preflight.h"

namespace platform::windows {

void InstallTunnelPorts() {
  wintunnel::InstallIpHelper(std::make_shared<WinIpHelper>());
  wintunnel::InstallWintunCheck([]() -> common::Status {
    auto places = wintunPlaces();
    if (!places) return std::move(places).error();
    auto path = wintunnel::checkWintunLibrary(*places);
    if (!path) return std::move(path).error();
    return {};
  });
  InstallWintunAdapterFactory();
  InstallWinDivertFlowMonitorFactory();
}

}  // namespace platform::windows
