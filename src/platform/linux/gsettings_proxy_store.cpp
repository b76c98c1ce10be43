// src/platform/linux/gsettings_proxy_store.cpp
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/linux/gsettings_proxy_store.h"
#include "sysproxy/sysproxy.h"

namespace platform::linuxos {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr std::array<const char*, 3> kSchemes{"http", "https", "socks"};
constexpr std::array<const char*, 3> kModes{"none", "manual", "auto"};

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct VariantPtr {
  GVariant* v = nullptr;
  explicit VariantPtr(GVariant* x) : v(x) {}
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
  VariantPtr(const VariantPtr&) = delete;
  VariantPtr& operator=(const VariantPtr&) = delete;
};

bool userSet(GSettings* s, const char* key) { return VariantPtr(g_settings_get_user_value(s, key)).v != nullptr; }

// Writes value, or resets the key when value is its default, so that what the user never
// set stays unset.
common::Status write(GSettings* s, const char* key, GVariant* value) {
  g_variant_ref_sink(value);
  VariantPtr owned(value);
  VariantPtr def(g_settings_get_default_value(s, key));
  if (def.v && g_variant_equal(def.v, value)) {
    g_settings_reset(s, key);
    return {};
  }
  if (!g_settings_set_value(s, key, value)) return common::Errorf("gsettings: {} refused the value", key);
  return {};
}

bool canonicalOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// "10.*" ↔ "10.0.0.0/8", "192.168.*" ↔ "192.168.0.0/16"; everything else as it is.
std::string toDesktopHost(std::string_view e) {
  if (!e.ends_with(".*")) return std::string(e);
  const std::string_view head = e.substr(0, e.size() - 2);
  const auto dot = head.find('.');
  if (dot == std::string_view::npos) {
    if (canonicalOctet(head)) return std::string(head) + ".0.0.0/8";
  } else if (head.find('.', dot + 1) == std::string_view::npos && canonicalOctet(head.substr(0, dot)) &&
             canonicalOctet(head.substr(dot + 1))) {
    return std::string(head) + ".0.0/16";
  }
  return std::string(e);
}

std::string fromDesktopHost(std::string_view e) {
  for (const auto& [tail, parts] : {std::pair<std::string_view, int>{".0.0.0/8", 1}, {".0.0/16", 2}}) {
    if (!e.ends_with(tail)) continue;
    const std::string_view head = e.substr(0, e.size() - tail.size());
    std::vector<std::string_view> octets;
    std::size_t start = 0;
    while (true) {
      const auto dot = head.find('.', start);
      octets.push_back(head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    bool ok = static_cast<int>(octets.size()) == parts;
    for (auto o : octets) ok = ok && canonicalOctet(o);
    if (ok) return std::string(head) + ".*";
  }
  return std::string(e);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(sep, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class GSettingsStore : public sysproxy::SettingsStore {
 public:
  GSettingsStore(SettingsPtr root, std::array<SettingsPtr, 3> schemes, GSettingsBackend* own)
      : root_(std::move(root)), schemes_(std::move(schemes)), own_(own) {}
  ~GSettingsStore() override {
    g_settings_sync();
    root_.reset();
    for (auto& s : schemes_) s.reset();
    if (own_) g_object_unref(own_);
  }

  common::Result<std::optional<sysproxy::Value>> get(std::string_view name) override {
    using V = std::optional<sysproxy::Value>;
    if (name == sysproxy::kProxyEnable) {
      if (!userSet(root_.get(), "mode")) return V();
      const int mode = g_settings_get_enum(root_.get(), "mode");
      return V(sysproxy::dwordValue(static_cast<std::uint32_t>(mode)));
    }
    if (name == sysproxy::kProxyServer) return V(serverText());
    if (name == sysproxy::kProxyOverride) {
      if (!userSet(root_.get(), "ignore-hosts")) return V();
      gchar** hosts = g_settings_get_strv(root_.get(), "ignore-hosts");
      std::string text;
      for (gchar** h = hosts; h && *h; ++h) text += (h == hosts ? "" : ";") + fromDesktopHost(*h);
      g_strfreev(hosts);
      return V(sysproxy::textValue(text));
    }
    if (name == sysproxy::kAutoConfigURL) {
      if (!userSet(root_.get(), "autoconfig-url")) return V();
      gchar* url = g_settings_get_string(root_.get(), "autoconfig-url");
      V out(sysproxy::textValue(url));
      g_free(url);
      return out;
    }
    return V();  // no connection-settings record on this desktop
  }

  common::Status set(std::string_view name, const sysproxy::Value& v) override {
    if (name == sysproxy::kProxyEnable) {
      if (v.Type != sysproxy::kRegDword || v.Data.size() < 4) return common::Error("gsettings: mode: not a number");
      const auto mode = static_cast<unsigned char>(v.Data[0]);
      if (mode >= kModes.size() || v.Data[1] || v.Data[2] || v.Data[3]) {
        return common::Errorf("gsettings: mode: no proxy mode {}", mode);
      }
      return write(root_.get(), "mode", g_variant_new_string(kModes[mode]));
    }
    const auto text = sysproxy::valueText(v);
    if (name == sysproxy::kProxyServer) {
      if (!text) return common::Error("gsettings: proxy hosts: not text");
      return setServers(*text);
    }
    if (name == sysproxy::kProxyOverride) {
      if (!text) return common::Error("gsettings: ignore-hosts: not text");
      std::vector<std::string> hosts;
      if (!text->empty()) {
        for (auto& h : split(*text, ';')) hosts.push_back(toDesktopHost(h));
      }
      std::vector<const gchar*> ptrs;
      for (const auto& h : hosts) ptrs.push_back(h.c_str());
      ptrs.push_back(nullptr);
      return write(root_.get(), "ignore-hosts", g_variant_new_strv(ptrs.data(), static_cast<gssize>(hosts.size())));
    }
    if (name == sysproxy::kAutoConfigURL) {
      if (!text) return common::Error("gsettings: autoconfig-url: not text");
      return write(root_.get(), "autoconfig-url", g_variant_new_string(text->c_str()));
    }
    return common::Errorf("gsettings: {}: this desktop has no such setting", name);
  }

  common::Status del(std::string_view name) override {
    if (name == sysproxy::kProxyEnable) g_settings_reset(root_.get(), "mode");
    else if (name == sysproxy::kProxyOverride) g_settings_reset(root_.get(), "ignore-hosts");
    else if (name == sysproxy::kAutoConfigURL) g_settings_reset(root_.get(), "autoconfig-url");
    else if (name == sysproxy::kProxyServer) {
      for (auto& s : schemes_) {
        g_settings_reset(s.get(), "host");
        g_settings_reset(s.get(), "port");
      }
    }
    return {};
  }

  // The desktop tells its programs itself once the change is written through.
  common::Status notify() override {
    g_settings_sync();
    return {};
  }

 private:
  std::optional<sysproxy::Value> serverText() {
    std::vector<std::pair<std::string, std::string>> entries;  // scheme, host:port
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
      GSettings* s = schemes_[i].get();
      if (!userSet(s, "host") && !userSet(s, "port")) continue;
      gchar* host = g_settings_get_string(s, "host");
      entries.emplace_back(kSchemes[i], std::string(host) + ":" + std::to_string(g_settings_get_int(s, "port")));
      g_free(host);
    }
    if (entries.empty()) return std::nullopt;
    bool same = entries.size() == kSchemes.size();
    for (const auto& e : entries) same = same && e.second == entries.front().second;
    if (same) return sysproxy::textValue(entries.front().second);
    std::string text;
    for (const auto& [scheme, addr] : entries) text += (text.empty() ? "" : ";") + scheme + "=" + addr;
    return sysproxy::textValue(text);
  }

  common::Status setServers(std::string_view text) {
    std::array<std::optional<std::string>, 3> want;
    if (text.find('=') == std::string_view::npos) {
      const std::string addr(common::trimSpace(text));
      for (auto& w : want) w = addr;
    } else {
      for (const auto& part : split(text, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string scheme = common::toLower(common::trimSpace(std::string_view(part).substr(0, eq)));
        for (std::size_t i = 0; i < kSchemes.size(); ++i) {
          if (scheme == kSchemes[i]) want[i] = std::string(common::trimSpace(std::string_view(part).substr(eq + 1)));
        }
      }
    }
    for (std::size_t i = 0; i < kSchemes.size(); ++i) {
      GSettings* s = schemes_[i].get();
      if (!want[i]) {
        g_settings_reset(s, "host");
        g_settings_reset(s, "port");
        continue;
      }
      const std::string& addr = *want[i];
      const auto colon = addr.rfind(':');
      int port = 0;
      const char* p = addr.data() + (colon == std::string::npos ? addr.size() : colon + 1);
      const auto [end, ec] = std::from_chars(p, addr.data() + addr.size(), port);
      if (colon == std::string::npos || ec != std::errc() || end != addr.data() + addr.size() || port < 0 ||
          port > 65535) {
        return common::Errorf("gsettings: {} proxy: bad address {}", kSchemes[i], common::quote(addr));
      }
      if (auto st = write(s, "host", g_variant_new_string(addr.substr(0, colon).c_str())); !st) return st;
      if (auto st = write(s, "port", g_variant_new_int32(port)); !st) return st;
    }
    return {};
  }

  SettingsPtr root_;
  std::array<SettingsPtr, 3> schemes_;
  GSettingsBackend* own_;
};

}  // namespace

sysproxy::StoreOpener gsettingsProxyStore() {
  return []() -> common::Result<std::unique_ptr<sysproxy::SettingsStore>> {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (!schema) {
      return common::Error(sysproxy::ErrUnsupported,
                           "sysproxy: this desktop has no proxy settings (GSettings schema org.gnome.system.proxy "
                           "is not installed)");
    }
    g_settings_schema_unref(schema);
    GSettingsBackend* backend = g_settings_backend_get_default();  // not a new reference
    if (backend && std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0) {
      return common::Error(sysproxy::ErrUnsupported,
                           "sysproxy: this desktop keeps no proxy settings (GSettings has no storage, only memory)");
    }
    // The keyfile backend learns of other programs' changes only through a file monitor,
    // which needs a main loop this process may not run: each operation reads the file anew.
    GSettingsBackend* own = nullptr;
    if (backend && std::strcmp(G_OBJECT_TYPE_NAME(backend), "GKeyfileSettingsBackend") == 0) {
      gchar* file = g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr);
      own = g_keyfile_settings_backend_new(file, "/", nullptr);
      g_free(file);
      backend = own;
    }
    const auto make = [&](const std::string& id) { return SettingsPtr(g_settings_new_with_backend(id.c_str(), backend)); };
    SettingsPtr root = make(kSchema);
    std::array<SettingsPtr, 3> schemes;
    for (std::size_t i = 0; i < kSchemes.size(); ++i) schemes[i] = make(std::string(kSchema) + "." + kSchemes[i]);
    return std::unique_ptr<sysproxy::SettingsStore>(
        std::make_unique<GSettingsStore>(std::move(root), std::move(schemes), own));
  };
}

}  // namespace platform::linuxos
