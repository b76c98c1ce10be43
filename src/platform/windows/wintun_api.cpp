// Loading wintun.dll: by full path, after its trust check, with the file held against
// changes between the check and the load.
#include "platform/windows/wintun_api.h"

#include <mutex>

#include "platform/windows/win_util.h"
#include "platform/windows/wintun_trust.h"
#include "wintunnel/preflight.h"

namespace platform::windows {
namespace {

template <typename Fn>
bool bind(HMODULE lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  return out != nullptr;
}

common::Result<std::shared_ptr<const WintunApi>> loadOnce() {
  auto places = wintunPlaces();
  if (!places) return std::move(places).error();
  auto path = wintunnel::checkWintunLibrary(*places);
  if (!path) return std::move(path).error();
  // Readers only while we look again and load: the file cannot be replaced, renamed or
  // written in between.
  Handle hold(::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hold) return lastError("open " + path->string());
  const auto verdict = wintunnel::judgeWintunFile(*path, *places);
  if (verdict != wintunnel::WintunVerdict::Shipped && verdict != wintunnel::WintunVerdict::Signed) {
    return common::Errorf("{} changed during its check; not loading it", path->string());
  }
  HMODULE lib = ::LoadLibraryExW(path->c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return lastError("load " + path->string());
  auto api = std::make_shared<WintunApi>();
  const bool ok = bind(lib, "WintunCreateAdapter", api->CreateAdapter) &&
                  bind(lib, "WintunCloseAdapter", api->CloseAdapter) &&
                  bind(lib, "WintunGetAdapterLUID", api->GetAdapterLUID) &&
                  bind(lib, "WintunStartSession", api->StartSession) &&
                  bind(lib, "WintunEndSession", api->EndSession) &&
                  bind(lib, "WintunGetReadWaitEvent", api->GetReadWaitEvent) &&
                  bind(lib, "WintunReceivePacket", api->ReceivePacket) &&
                  bind(lib, "WintunReleaseReceivePacket", api->ReleaseReceivePacket) &&
                  bind(lib, "WintunAllocateSendPacket", api->AllocateSendPacket) &&
                  bind(lib, "WintunSendPacket", api->SendPacket);
  if (!ok) {
    ::FreeLibrary(lib);
    return common::Errorf("{} lacks the Wintun entry points", path->string());
  }
  // The library stays loaded for the life of the process.
  return std::shared_ptr<const WintunApi>(std::move(api));
}

}  // namespace

common::Result<std::shared_ptr<const WintunApi>> loadWintun() {
  // A failure is not remembered: the user may fix the folder and try again.
  static std::mutex mu;
  static std::shared_ptr<const WintunApi> loaded;
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  auto api = loadOnce();
  if (api) loaded = *api;
  return api;
}

}  // namespace platform::windows
