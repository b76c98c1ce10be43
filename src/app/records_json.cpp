// src/app/records_json.cpp
#include <boost/json.hpp>

#include <array>

#include "app/record_fields.h"
#include "app/records.h"
#include "common/json.h"
#include "profiledb/records_json.h"

namespace app {
namespace {

namespace json = boost::json;
using common::Status;

using common::decodeInto;

const std::array<common::JsonField<ConnectRequest>, 4> kConnectRequestFields{
    APP_FIELD(ConnectRequest, "profileId", ProfileID),
    APP_FIELD(ConnectRequest, "server", Server),
    APP_FIELD(ConnectRequest, "secretKey", SecretKey),
    APP_FIELD(ConnectRequest, "nodeId", NodeID),
};

// An omitted profileId or nodeId decodes to an empty string again, so a request survives the round
// trip. server and secretKey are present even when empty.
void writeConnectRequest(common::JsonWriter& w, const ConnectRequest& r) {
  w.beginObject();
  w.fieldOmitEmpty("profileId", r.ProfileID);
  w.field("server", r.Server);
  w.field("secretKey", r.SecretKey);
  w.fieldOmitEmpty("nodeId", r.NodeID);
  w.endObject();
}

const std::array<common::JsonField<UIStallReport>, 6> kStallFields{
    APP_FIELD(UIStallReport, "count", Count),
    APP_FIELD(UIStallReport, "max_ms", MaxMs),
    APP_FIELD(UIStallReport, "total_ms", TotalMs),
    APP_FIELD(UIStallReport, "section", Section),
    APP_FIELD(UIStallReport, "status", Status),
    APP_FIELD(UIStallReport, "visible", Visible),
};

void writeInstalledApp(common::JsonWriter& w, const InstalledApp& a) {
  w.beginObject().field("name", a.Name).field("path", a.Path);
  w.fieldOmitEmpty("icon", a.Icon);
  w.endObject();
}

void writePingResult(common::JsonWriter& w, const PingResult& r) {
  w.beginObject().field("ok", r.OK).field("ms", r.MS).endObject();
}

}  // namespace

std::string encodeInstalledApp(const InstalledApp& a) {
  common::JsonWriter w;
  writeInstalledApp(w, a);
  return w.take();
}

std::string encodeInstalledApps(const std::vector<InstalledApp>& apps) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& a : apps) writeInstalledApp(w, a);
  w.endArray();
  return w.take();
}

common::Result<UIStallReport> decodeUIStallReport(const json::value& v) {
  UIStallReport r;
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type main.UIStallReport", common::jsonKindName(v));
  }
  if (auto st = common::jsonDecodeObject(v, r, kStallFields, "main.UIStallReport", common::JsonKeys::IgnoreCase); !st) {
    return std::move(st).error();
  }
  return r;
}

std::string encodeConnectRequest(const ConnectRequest& r) {
  common::JsonWriter w;
  writeConnectRequest(w, r);
  return w.take();
}

common::Result<ConnectRequest> decodeConnectRequest(const json::value& v) {
  ConnectRequest r;
  // Rejected before the field table is used, so an array or a string gives an error that names the
  // kind found.
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type main.ConnectRequest",
                          common::jsonKindName(v));
  }
  if (auto st = common::jsonDecodeObject(v, r, kConnectRequestFields, "main.ConnectRequest",
                                         common::JsonKeys::IgnoreCase);
      !st) {
    return std::move(st).error();
  }
  return r;
}

std::string encodeSaveProfileResult(const SaveProfileResult& r) {
  common::JsonWriter w;
  // encodeProfile returns finished JSON, so it goes in raw; written as a value it would become a
  // quoted string.
  w.beginObject().key("profile").raw(profiledb::encodeProfile(r.Profile));
  w.field("was_duplicate", r.WasDuplicate).endObject();
  return w.take();
}

std::string encodePingResult(const PingResult& r) {
  common::JsonWriter w;
  writePingResult(w, r);
  return w.take();
}

std::string encodeProxyStatus(const ProxyStatus& s) {
  common::JsonWriter w;
  w.beginObject().field("address", s.Address).field("active", s.Active).field("system_proxy", s.SystemProxy).endObject();
  return w.take();
}

std::string encodePingResults(const std::map<std::string, PingResult>& results) {
  common::JsonWriter w;
  w.beginObject();
  // The map is ordered, so nodes appear sorted by id; no results give an empty object.
  for (const auto& [id, r] : results) {
    w.key(id);
    writePingResult(w, r);
  }
  w.endObject();
  return w.take();
}

std::string encodeProfiles(const std::vector<profiledb::Profile>& profiles) {
  common::JsonWriter w;
  // No profiles give an empty array, not null.
  w.beginArray();
  for (const auto& p : profiles) w.raw(profiledb::encodeProfile(p));
  w.endArray();
  return w.take();
}

std::string encodeAppState(const AppState& s) {
  common::JsonWriter w;
  w.beginObject();
  w.field("version", s.Version);
  w.field("platform", s.Platform);
  w.field("on_wifi", s.OnWiFi);
  w.key("profiles").raw(encodeProfiles(s.Profiles));
  w.field("external_ip", s.ExternalIP);
  w.field("hwid", s.HWID);
  // The key is written only together with its value, so the page sees no launch_link when there is
  // none.
  if (s.LaunchLink) {
    w.key("launch_link");
    writeConnectRequest(w, *s.LaunchLink);
  }
  w.endObject();
  return w.take();
}

}  // namespace app
