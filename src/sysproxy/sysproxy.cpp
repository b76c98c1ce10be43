// src/sysproxy/sysproxy.cpp
// Backup, apply, restore and the leftover cleaner over the settings store. The proxy address
// (which marks the settings as ours) is written first and put back last, so that a restore
// cut short still finds them ours and can be retried.
#include "sysproxy/sysproxy.h"

#include <array>

#include "common/text.h"

namespace sysproxy {
namespace {

constexpr std::uint32_t kFlagManual = 0x02;
constexpr std::uint32_t kFlagAutoDetect = 0x08;

std::uint32_t le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
  return v;
}

void put32(std::string& d, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool isRecord(const std::optional<Value>& v) { return v && v->Type == kRegBinary && v->Data.size() >= 12; }

bool hasFlag(const std::optional<Value>& v, std::uint32_t flag) { return isRecord(v) && (le32(v->Data, 8) & flag) != 0; }

// A copy of the record with flag cleared and the change counter moved on.
Value recordWithout(const Value& v, std::uint32_t flag) {
  Value out = v;
  put32(out.Data, 8, le32(v.Data, 8) & ~flag);
  put32(out.Data, 4, le32(v.Data, 4) + 1);
  return out;
}

bool isDword1(const std::optional<Value>& v) {
  return v && v->Type == kRegDword && v->Data.size() >= 4 && le32(v->Data, 0) == 1;
}

// The four values every operation reads, in this order.
constexpr std::array<std::string_view, 4> kValueNames{kProxyEnable, kProxyServer, kProxyOverride, kAutoConfigURL};

struct Values {
  std::optional<Value> enable, server, override_, pac;
};

common::Result<Values> readValues(SettingsStore& st) {
  Values out;
  std::array<std::optional<Value>*, 4> slots{&out.enable, &out.server, &out.override_, &out.pac};
  for (std::size_t i = 0; i < kValueNames.size(); ++i) {
    auto v = st.get(kValueNames[i]);
    if (!v) return common::Wrap(std::move(v).error(), "sysproxy: read {1}: {0}", kValueNames[i]);
    *slots[i] = std::move(*v);
  }
  return out;
}

bool looksOurs(const Values& v) {
  if (!isDword1(v.enable)) return false;
  const auto server = valueText(v.server);
  const auto bypass = valueText(v.override_);
  return server && localProxyServer(*server) && bypass && *bypass == kOverride;
}

bool blobOurs(const std::optional<Value>& rec) {
  if (!isRecord(rec) || !hasFlag(rec, kFlagManual)) return false;
  const auto texts = connStrings(rec->Data);
  return texts && localProxyServer(texts->server) && texts->bypass == kOverride;
}

std::string serverKind(const std::optional<std::string>& text) {
  if (!text || common::trimSpace(*text).empty()) return "none";
  return localProxyServer(*text) ? "local" : "other";
}

common::Status validServer(std::string_view server) {
  bool ok = !server.empty() && server.size() <= 64;
  for (char c : server) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') ok = false;
  }
  if (!ok) return common::Errorf("sysproxy: bad proxy address {}", common::quote(server));
  return {};
}

std::optional<Value> readRecord(SettingsStore& st) {
  auto rec = st.get(kConnectionRecord);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

common::Result<Backup> prepare(SettingsStore& st, std::string_view server) {
  if (auto ok = validServer(server); !ok) return std::move(ok).error();
  auto values = readValues(st);
  if (!values) return std::move(values).error();
  const auto rec = readRecord(st);
  Backup b;
  b.Server = std::string(server);
  if (!looksOurs(*values)) {
    const std::array<std::pair<std::string_view, const std::optional<Value>*>, 5> found{{
        {kProxyEnable, &values->enable},
        {kProxyServer, &values->server},
        {kProxyOverride, &values->override_},
        {kAutoConfigURL, &values->pac},
        {kConnectionRecord, &rec},
    }};
    for (const auto& [name, v] : found) {
      if (*v) b.Values[std::string(name)] = **v;
    }
    b.AutoDetect = hasFlag(rec, kFlagAutoDetect);
  } else {
    // A previous run left its settings without a usable backup: restoring switches off.
    b.Values[std::string(kProxyEnable)] = dwordValue(0);
    if (values->pac) b.Values[std::string(kAutoConfigURL)] = *values->pac;
    b.Recovered = true;
  }
  return b;
}

const Value* backupValue(const Backup& b, std::string_view name) {
  const auto it = b.Values.find(std::string(name));
  return it == b.Values.end() ? nullptr : &it->second;
}

// Writes the saved values back (deleting those that did not exist). In strict mode the
// proxy address stays ours when anything before it failed, so the restore can be retried.
common::Status restoreValues(SettingsStore& st, const Backup& b, bool strict) {
  std::optional<common::Error> first;
  const auto remember = [&](common::Status s, std::string_view name) {
    if (!s && !first) first = common::Wrap(std::move(s).error(), "sysproxy: restore {1}: {0}", name);
  };
  if (const Value* rec = backupValue(b, kConnectionRecord)) remember(st.set(kConnectionRecord, *rec), kConnectionRecord);
  const auto put = [&](std::string_view name) {
    if (const Value* v = backupValue(b, name)) remember(st.set(name, *v), name);
    else remember(st.del(name), name);
  };
  put(kProxyEnable);
  put(kProxyOverride);
  put(kAutoConfigURL);
  if (!(strict && first)) put(kProxyServer);
  if (first) return *first;
  return {};
}

common::Status apply(SettingsStore& st, const Backup& b) {
  if (auto ok = validServer(b.Server); !ok) return ok;
  const auto failed = [&](common::Status s, std::string_view name) -> common::Status {
    (void)restoreValues(st, b, false);
    (void)st.notify();
    return common::Wrap(std::move(s).error(), "sysproxy: set {1}: {0}", name);
  };
  if (auto s = st.set(kProxyServer, textValue(b.Server)); !s) return failed(std::move(s), kProxyServer);
  if (auto s = st.set(kProxyOverride, textValue(kOverride)); !s) return failed(std::move(s), kProxyOverride);
  if (auto s = st.del(kAutoConfigURL); !s) return failed(std::move(s), kAutoConfigURL);
  if (const Value* rec = backupValue(b, kConnectionRecord); rec && hasFlag(*rec, kFlagAutoDetect)) {
    if (auto s = st.set(kConnectionRecord, recordWithout(*rec, kFlagAutoDetect)); !s) {
      return failed(std::move(s), kConnectionRecord);
    }
  }
  if (auto s = st.set(kProxyEnable, dwordValue(1)); !s) return failed(std::move(s), kProxyEnable);
  (void)st.notify();
  return {};
}

common::Result<std::unique_ptr<SettingsStore>> openStore(const StoreOpener& open) {
  if (!open) return common::Error(ErrUnsupported);
  return open();
}

}  // namespace

bool Status::PointsAtLocalProxy() const {
  return (Enabled && Server == "local") || (BlobPresent && (BlobFlags & kFlagManual) != 0 && BlobServer == "local");
}

std::string Status::String() const {
  const auto b = [](bool v) { return v ? "1" : "0"; };
  std::string s = fmt::format("ProxyEnable={} ProxyServer={} override_ours={} pac={}", b(Enabled), Server,
                              b(OverrideOurs), b(PAC));
  if (!BlobPresent) return s + " blob=none";
  return s + fmt::format(" blob{{flags={:#x} counter={} server={}}}", BlobFlags, BlobCounter, BlobServer);
}

EnableResult SystemSettings::Enable(std::string_view server, const SaveBackup& save) const {
  EnableResult out;
  // The address is checked before anything is opened or read.
  if (auto ok = validServer(server); !ok) {
    out.status = std::move(ok);
    return out;
  }
  auto st = openStore(open_);
  if (!st) {
    out.status = std::move(st).error();
    return out;
  }
  auto b = prepare(**st, server);
  if (!b) {
    out.status = std::move(b).error();
    return out;
  }
  out.backup = std::move(*b);
  if (save) {
    if (auto s = save(out.backup); !s) {
      out.status = common::Wrap(std::move(s).error(), "sysproxy: save backup: {}");
      return out;
    }
  }
  out.status = apply(**st, out.backup);
  return out;
}

common::Result<bool> SystemSettings::Restore(const Backup& b) const {
  if (b.Server.empty()) return false;
  auto st = openStore(open_);
  if (!st) return std::move(st).error();
  auto cur = (*st)->get(kProxyServer);
  if (!cur) return common::Wrap(std::move(cur).error(), "sysproxy: read {1}: {0}", kProxyServer);
  const auto text = valueText(*cur);
  if (!text || !serverIsOurs(*text, b.Server)) return false;  // someone else's settings now
  auto s = restoreValues(**st, b, true);
  (void)(*st)->notify();
  if (!s) return std::move(s).error();
  return true;
}

ClearResult SystemSettings::ClearLeftover() const {
  ClearResult out;
  auto st = openStore(open_);
  if (!st) {
    out.status = std::move(st).error();
    return out;
  }
  SettingsStore& s = **st;
  auto values = readValues(s);
  if (!values) {
    out.status = std::move(values).error();
    return out;
  }
  std::optional<common::Error> first;
  const auto remember = [&](common::Status r, std::string_view name) {
    if (!r && !first) first = common::Wrap(std::move(r).error(), "sysproxy: clear {1}: {0}", name);
    return r.ok();
  };
  if (looksOurs(*values)) {
    const bool off = remember(s.set(kProxyEnable, dwordValue(0)), kProxyEnable);
    const bool bypass = remember(s.del(kProxyOverride), kProxyOverride);
    if (off && bypass) remember(s.del(kProxyServer), kProxyServer);
    out.cleared = true;
  }
  if (const auto rec = readRecord(s); blobOurs(rec)) {
    remember(s.set(kConnectionRecord, recordWithout(*rec, kFlagManual)), kConnectionRecord);
    out.cleared = true;
  }
  if (out.cleared) (void)s.notify();
  if (first) out.status = *first;
  return out;
}

common::Result<Status> SystemSettings::Inspect() const {
  auto st = openStore(open_);
  if (!st) return std::move(st).error();
  auto values = readValues(**st);
  if (!values) return std::move(values).error();
  Status out;
  out.Enabled = isDword1(values->enable);
  out.Server = serverKind(valueText(values->server));
  const auto bypass = valueText(values->override_);
  out.OverrideOurs = bypass && *bypass == kOverride;
  out.PAC = values->pac.has_value();
  auto rec = (*st)->get(kConnectionRecord);
  if (rec && isRecord(*rec)) {
    const Value& r = **rec;
    out.BlobPresent = true;
    out.BlobFlags = le32(r.Data, 8);
    out.BlobCounter = le32(r.Data, 4);
    const auto texts = connStrings(r.Data);
    out.BlobServer = serverKind(texts ? std::optional<std::string>(texts->server) : std::nullopt);
  }
  return out;
}

}  // namespace sysproxy
