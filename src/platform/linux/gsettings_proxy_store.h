// src/platform/linux/gsettings_proxy_store.h
#pragma once

#include "sysproxy/store.h"

namespace platform::linuxos {

// The desktop's proxy settings (GSettings org.gnome.system.proxy) under the value names of
// the Windows store, so that backup, recognition and restore are the same everywhere:
//   ProxyEnable    mode: REG_DWORD 0 "none", 1 "manual", 2 "auto"
//   ProxyServer    the http, https and socks hosts and ports: "host:port" when all three
//                  agree, else "http=host:port;https=…;socks=…"
//   ProxyOverride  ignore-hosts joined with ";" ("a.*"/"a.b.*" read as a.0.0.0/8 and
//                  a.b.0.0/16, the forms the desktop understands)
//   AutoConfigURL  autoconfig-url
// A value exists when the user has set it (a key at its default does not); writing a
// key's default resets it. There is no connection-settings record. Without the schema, or
// with GSettings keeping settings in memory only, opening fails with ErrUnsupported.
sysproxy::StoreOpener gsettingsProxyStore();

}  // namespace platform::linuxos
