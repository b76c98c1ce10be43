// src/profiledb/records_json.cpp
// JSON of the stored records: keys in declared order with the records' omission rules on
// write; on read, keys matched exactly and unknown keys ignored.
#include "profiledb/records_json.h"

#include <boost/json.hpp>

#include <array>

#include "common/json.h"
#include "common/json_fields.h"

namespace profiledb {
namespace {

namespace json = boost::json;
using common::Status;

// Turns profile records into JSON text and back. Reading parses the text into a Boost.JSON tree
// and walks it by tables: each row ties a key to a decodeInto call for one member, and nested
// records lead on to tables of their own, from File down to NodeEndpoint. Writing uses no tables;
// the write functions stream the keys through one JsonWriter. A new member therefore needs both a
// table row and a write line with the same key, or it is lost one way or the other. Values pass
// through as they are; normalising is left to the store.
template <typename T>
using Field = common::JsonField<T>;

// key and member are pasted into the lambda as text, so it captures nothing, and the type of
// r.member picks the decodeInto overload. The row for "created_at" thus calls the Timestamp
// overload with k = "created_at", which that overload puts into its type error.
#define PROFILEDB_FIELD(T, key, member) \
  Field<T> { key, [](const json::value& v, T& r) -> Status { return decodeInto(v, r.member, key); } }

using common::decodeInto;
// A null leaves out as it was, which in a freshly decoded record is the default time. Text that
// parseTimestamp refuses comes back with that function's own error, while a wrong JSON type is
// reported together with the key.
Status decodeInto(const json::value& v, Timestamp& out, std::string_view k) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return common::Errorf("json: cannot unmarshal {} into field {} of type time",
                          common::jsonKindName(v), k);
  }
  // get_string does not check the type itself, so the is_string test has to come first.
  auto t = parseTimestamp(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) return std::move(t).error();
  out = *t;
  return {};
}
// Declared ahead of the list template and the tables that call them, because the definitions
// further down need those tables in turn. The template would not find them if they came later:
// lookup by argument type searches profiledb but not the unnamed namespace inside it.
Status decodeInto(const json::value& v, NodeEndpoint& out, std::string_view k);
Status decodeInto(const json::value& v, Node& out, std::string_view k);
Status decodeInto(const json::value& v, ClientRoutingSettings& out, std::string_view k);
Status decodeInto(const json::value& v, Profile& out, std::string_view k);

// Lists of plain values and lists of records share this path, since the callback decodes one
// element with the overload for T. For example "nodes" reaches the Node overload, then
// kNodeFields, whose "fallbacks" row comes back here with T = NodeEndpoint.
template <typename T>
Status decodeInto(const json::value& v, std::vector<T>& out, std::string_view k) {
  return common::jsonGetList(v, out, k, [](const json::value& e, T& o, std::string_view f) {
    return decodeInto(e, o, f);
  });
}

// N is deduced from the table. Key matching is chosen here for every record type at once; with
// Exact, a key spelled "Promo_Code" is not taken for "promo_code".
template <typename T, std::size_t N>
Status decodeObject(const json::value& v, T& out, const std::array<Field<T>, N>& fields,
                    std::string_view what) {
  return common::jsonDecodeObject(v, out, fields, what, common::JsonKeys::Exact);
}

// The array size has to equal the number of rows. One row too many does not compile, but a size
// that is too large can compile and leaves value-initialised rows at the end.
const std::array<Field<NodeEndpoint>, 3> kEndpointFields{
    PROFILEDB_FIELD(NodeEndpoint, "host", Host),
    PROFILEDB_FIELD(NodeEndpoint, "control_port", ControlPort),
    PROFILEDB_FIELD(NodeEndpoint, "server_caps", ServerCaps),
};

// Nothing is checked beyond the JSON types: a port out of range or a repeated id decodes without
// error and is dealt with by normalizeNodes when the store loads the profile.
const std::array<Field<Node>, 12> kNodeFields{
    PROFILEDB_FIELD(Node, "id", ID),
    PROFILEDB_FIELD(Node, "name", Name),
    PROFILEDB_FIELD(Node, "host", Host),
    PROFILEDB_FIELD(Node, "control_port", ControlPort),
    PROFILEDB_FIELD(Node, "max_clients", MaxClients),
    PROFILEDB_FIELD(Node, "active_sessions", ActiveSessions),
    PROFILEDB_FIELD(Node, "load_percent", LoadPercent),
    PROFILEDB_FIELD(Node, "online", Online),
    PROFILEDB_FIELD(Node, "server_caps", ServerCaps),
    PROFILEDB_FIELD(Node, "wifi", WiFi),
    PROFILEDB_FIELD(Node, "auto_fallback_only", AutoFallbackOnly),
    PROFILEDB_FIELD(Node, "fallbacks", Fallbacks),
};

// These keys are camel case, unlike those of nodes and endpoints. Renaming
// "clientDirectTCPBetaEnabled" to fit its member would make the choice in existing files an
// unknown key, and it would be dropped without an error. The table serves both the stored file and
// decodeClientRoutingSettings.
const std::array<Field<ClientRoutingSettings>, 11> kRoutingFields{
    PROFILEDB_FIELD(ClientRoutingSettings, "dnsServersText", DNSServersText),
    PROFILEDB_FIELD(ClientRoutingSettings, "transportPreference", TransportPreference),
    PROFILEDB_FIELD(ClientRoutingSettings, "useServerRouting", UseServerRouting),
    PROFILEDB_FIELD(ClientRoutingSettings, "clientDirectCoreEnabled", ClientDirectCoreEnabled),
    PROFILEDB_FIELD(ClientRoutingSettings, "clientDirectTCPBetaEnabled", ClientDirectTCPEnabled),
    PROFILEDB_FIELD(ClientRoutingSettings, "autoReconnectEnabled", AutoReconnectEnabled),
    PROFILEDB_FIELD(ClientRoutingSettings, "autoReconnectConfigured", AutoReconnectConfigured),
    PROFILEDB_FIELD(ClientRoutingSettings, "torrentBypassEnabled", TorrentBypassEnabled),
    PROFILEDB_FIELD(ClientRoutingSettings, "torrentBypassConfigured", TorrentBypassConfigured),
    PROFILEDB_FIELD(ClientRoutingSettings, "splitTunnelMode", SplitTunnelMode),
    PROFILEDB_FIELD(ClientRoutingSettings, "splitTunnelApps", SplitTunnelApps),
};

// Many of these keys are omitted on write when empty or zero, so an absent key is normal and
// leaves the member at its default. For clientRoutingConfigured that default, false, makes
// normalizeLoaded replace the routing with the default settings. promo_code and secret are read
// independently; normalizeLoaded merges them.
const std::array<Field<Profile>, 37> kProfileFields{
    PROFILEDB_FIELD(Profile, "id", ID),
    PROFILEDB_FIELD(Profile, "server", Server),
    PROFILEDB_FIELD(Profile, "promo_code", PromoCode),
    PROFILEDB_FIELD(Profile, "secret", Secret),
    PROFILEDB_FIELD(Profile, "username", Username),
    PROFILEDB_FIELD(Profile, "expires_at", ExpiresAt),
    PROFILEDB_FIELD(Profile, "max_connections", MaxConnections),
    PROFILEDB_FIELD(Profile, "active_sessions", ActiveSessions),
    PROFILEDB_FIELD(Profile, "registered_devices", RegisteredDevices),
    PROFILEDB_FIELD(Profile, "traffic_limit_bytes", TrafficLimitBytes),
    PROFILEDB_FIELD(Profile, "traffic_used_bytes", TrafficUsedBytes),
    PROFILEDB_FIELD(Profile, "traffic_remaining_bytes", TrafficRemainingBytes),
    PROFILEDB_FIELD(Profile, "session_uploaded_bytes", SessionUploadedBytes),
    PROFILEDB_FIELD(Profile, "session_downloaded_bytes", SessionDownloadedBytes),
    PROFILEDB_FIELD(Profile, "transport", Transport),
    PROFILEDB_FIELD(Profile, "cipher", Cipher),
    PROFILEDB_FIELD(Profile, "support_port", SupportPort),
    PROFILEDB_FIELD(Profile, "support_url", SupportURL),
    PROFILEDB_FIELD(Profile, "subscription_url", SubscriptionURL),
    PROFILEDB_FIELD(Profile, "current_tariff_name", CurrentTariffName),
    PROFILEDB_FIELD(Profile, "current_tariff_days", CurrentTariffDays),
    PROFILEDB_FIELD(Profile, "personal_promo_code", PersonalPromoCode),
    PROFILEDB_FIELD(Profile, "referral_link", ReferralLink),
    PROFILEDB_FIELD(Profile, "referral_balance", ReferralBalance),
    PROFILEDB_FIELD(Profile, "service_name", ServiceName),
    PROFILEDB_FIELD(Profile, "connection_blocked", ConnectionBlocked),
    PROFILEDB_FIELD(Profile, "connection_blocked_reason", ConnectionBlockedReason),
    PROFILEDB_FIELD(Profile, "connection_blocked_code", ConnectionBlockedCode),
    PROFILEDB_FIELD(Profile, "server_caps", ServerCaps),
    PROFILEDB_FIELD(Profile, "nodes", Nodes),
    PROFILEDB_FIELD(Profile, "selected_node_id", SelectedNodeID),
    PROFILEDB_FIELD(Profile, "selected_node_explicit", SelectedNodeExplicit),
    PROFILEDB_FIELD(Profile, "clientRouting", ClientRouting),
    PROFILEDB_FIELD(Profile, "clientRoutingConfigured", ClientRoutingConfigured),
    PROFILEDB_FIELD(Profile, "last_fetched_at", LastFetchedAt),
    PROFILEDB_FIELD(Profile, "created_at", CreatedAt),
    PROFILEDB_FIELD(Profile, "updated_at", UpdatedAt),
};

// Lets the top level go through decodeObject like the other records. Unknown keys, here or inside
// a record, have no place to be kept, so they disappear from the file the next time encodeFile
// output replaces it.
struct File {
  std::vector<Profile> profiles;
};

const std::array<Field<File>, 1> kFileFields{
    PROFILEDB_FIELD(File, "profiles", profiles),
};

// The key goes unused in this overload and the three below: decodeObject gets the record's name
// instead, and the members take their keys from the table rows.
Status decodeInto(const json::value& v, NodeEndpoint& out, std::string_view) {
  return decodeObject(v, out, kEndpointFields, "NodeEndpoint");
}
Status decodeInto(const json::value& v, Node& out, std::string_view) {
  return decodeObject(v, out, kNodeFields, "Node");
}
Status decodeInto(const json::value& v, ClientRoutingSettings& out, std::string_view) {
  return decodeObject(v, out, kRoutingFields, "ClientRoutingSettings");
}
Status decodeInto(const json::value& v, Profile& out, std::string_view) {
  return decodeObject(v, out, kProfileFields, "Profile");
}

// host and control_port are written even when empty or zero, so an endpoint without capabilities
// still gives an object with two keys.
void writeEndpoint(common::JsonWriter& w, const NodeEndpoint& e) {
  w.beginObject();
  w.field("host", e.Host);
  w.field("control_port", e.ControlPort);
  w.fieldOmitEmpty("server_caps", e.ServerCaps);
  w.endObject();
}

// The first four keys are always there. An offline node has no "online" key, and a load of 0 has
// no "load_percent", so a reader must take absence as false or zero and cannot tell it from a
// value that was never known.
void writeNode(common::JsonWriter& w, const Node& n) {
  w.beginObject();
  w.field("id", n.ID);
  w.field("name", n.Name);
  w.field("host", n.Host);
  w.field("control_port", n.ControlPort);
  w.fieldOmitEmpty("max_clients", n.MaxClients);
  w.fieldOmitEmpty("active_sessions", n.ActiveSessions);
  w.fieldOmitEmpty("load_percent", n.LoadPercent);
  w.fieldOmitEmpty("online", n.Online);
  w.fieldOmitEmpty("server_caps", n.ServerCaps);
  w.fieldOmitEmpty("wifi", n.WiFi);
  w.fieldOmitEmpty("auto_fallback_only", n.AutoFallbackOnly);
  // Records need their own loop, so the omission rule of fieldOmitEmpty is repeated by hand:
  // without the test, a node with no fallbacks would get an empty array.
  if (!n.Fallbacks.empty()) {
    w.key("fallbacks").beginArray();
    for (const auto& e : n.Fallbacks) writeEndpoint(w, e);
    w.endArray();
  }
  w.endObject();
}

// The switches themselves are written even when false, while the two Configured flags appear only
// when true. A missing "autoReconnectConfigured" beside "autoReconnectEnabled": false therefore
// reads back as not configured, not as a lost value.
void writeRouting(common::JsonWriter& w, const ClientRoutingSettings& s) {
  w.beginObject();
  w.field("dnsServersText", s.DNSServersText);
  w.fieldOmitEmpty("transportPreference", s.TransportPreference);
  w.field("useServerRouting", s.UseServerRouting);
  w.field("clientDirectCoreEnabled", s.ClientDirectCoreEnabled);
  w.field("clientDirectTCPBetaEnabled", s.ClientDirectTCPEnabled);
  w.field("autoReconnectEnabled", s.AutoReconnectEnabled);
  w.fieldOmitEmpty("autoReconnectConfigured", s.AutoReconnectConfigured);
  w.field("torrentBypassEnabled", s.TorrentBypassEnabled);
  w.fieldOmitEmpty("torrentBypassConfigured", s.TorrentBypassConfigured);
  w.fieldOmitEmpty("splitTunnelMode", s.SplitTunnelMode);
  w.fieldOmitEmpty("splitTunnelApps", s.SplitTunnelApps);
  w.endObject();
}

// Serves both the indented file and the compact encodeProfile text, so a changed key or omission
// rule shows in both. The keys have to stay equal to those of kProfileFields, otherwise a saved
// value is ignored on the next load.
void writeProfile(common::JsonWriter& w, const Profile& p) {
  w.beginObject();
  w.field("id", p.ID);
  w.field("server", p.Server);
  w.field("promo_code", p.PromoCode);
  // A secret that was read stays in the record after normalizeLoaded has copied it to an empty
  // PromoCode, so such a profile is written with both keys.
  w.fieldOmitEmpty("secret", p.Secret);
  w.fieldOmitEmpty("username", p.Username);
  w.fieldOmitEmpty("expires_at", p.ExpiresAt);
  w.fieldOmitEmpty("max_connections", p.MaxConnections);
  w.fieldOmitEmpty("active_sessions", p.ActiveSessions);
  w.fieldOmitEmpty("registered_devices", p.RegisteredDevices);
  w.fieldOmitEmpty("traffic_limit_bytes", p.TrafficLimitBytes);
  w.fieldOmitEmpty("traffic_used_bytes", p.TrafficUsedBytes);
  w.fieldOmitEmpty("traffic_remaining_bytes", p.TrafficRemainingBytes);
  w.fieldOmitEmpty("session_uploaded_bytes", p.SessionUploadedBytes);
  w.fieldOmitEmpty("session_downloaded_bytes", p.SessionDownloadedBytes);
  w.fieldOmitEmpty("transport", p.Transport);
  w.fieldOmitEmpty("cipher", p.Cipher);
  w.fieldOmitEmpty("support_port", p.SupportPort);
  w.fieldOmitEmpty("support_url", p.SupportURL);
  w.fieldOmitEmpty("subscription_url", p.SubscriptionURL);
  w.fieldOmitEmpty("current_tariff_name", p.CurrentTariffName);
  w.fieldOmitEmpty("current_tariff_days", p.CurrentTariffDays);
  w.fieldOmitEmpty("personal_promo_code", p.PersonalPromoCode);
  w.fieldOmitEmpty("referral_link", p.ReferralLink);
  w.fieldOmitEmpty("referral_balance", p.ReferralBalance);
  w.fieldOmitEmpty("service_name", p.ServiceName);
  w.fieldOmitEmpty("connection_blocked", p.ConnectionBlocked);
  w.fieldOmitEmpty("connection_blocked_reason", p.ConnectionBlockedReason);
  w.fieldOmitEmpty("connection_blocked_code", p.ConnectionBlockedCode);
  w.fieldOmitEmpty("server_caps", p.ServerCaps);
  // As with fallbacks, the list is skipped by hand when empty; reading then leaves Nodes empty,
  // which is the same record.
  if (!p.Nodes.empty()) {
    w.key("nodes").beginArray();
    for (const auto& n : p.Nodes) writeNode(w, n);
    w.endArray();
  }
  w.fieldOmitEmpty("selected_node_id", p.SelectedNodeID);
  w.fieldOmitEmpty("selected_node_explicit", p.SelectedNodeExplicit);
  // Written without regard to ClientRoutingConfigured; the flag after it tells the loader whether
  // to keep these settings or replace them.
  w.key("clientRouting");
  writeRouting(w, p.ClientRouting);
  w.fieldOmitEmpty("clientRoutingConfigured", p.ClientRoutingConfigured);
  // The three times are always written, the zero time included.
  w.field("last_fetched_at", formatTimestamp(p.LastFetchedAt));
  w.field("created_at", formatTimestamp(p.CreatedAt));
  w.field("updated_at", formatTimestamp(p.UpdatedAt));
  w.endObject();
}

}  // namespace

// The array is opened before the loop, so an empty store still gives a "profiles" key with an
// empty list. The JSON is built compact and indented in one pass at the end, which keeps layout
// out of the write functions.
std::string encodeFile(const std::vector<Profile>& profiles) {
  common::JsonWriter w;
  w.beginObject().key("profiles").beginArray();
  for (const auto& p : profiles) writeProfile(w, p);
  w.endArray().endObject();
  return common::indentJSON(w.str(), "  ");
}

// All or nothing: a syntax error or one bad value returns the error, and the partly filled f is
// dropped. Blank text is not JSON, so loadProfiles handles that case before calling this.
common::Result<std::vector<Profile>> decodeFile(std::string_view text) {
  auto doc = common::parseJSON(text);
  if (!doc) return std::move(doc).error();
  File f;
  if (auto st = decodeObject(*doc, f, kFileFields, "DB"); !st) return std::move(st).error();
  // A member of a local is not moved implicitly on return; without std::move every profile would
  // be copied.
  return std::move(f.profiles);
}

// The text carries promo_code, which is the profile's token, so it needs the same care as the
// token itself.
std::string encodeProfile(const Profile& profile) {
  common::JsonWriter w;
  writeProfile(w, profile);
  return w.take();
}

// Absent keys take the member defaults, not defaultClientRoutingSettings() and not the stored
// values. {"useServerRouting": true} gives false for every other switch, and since UpdateRouting
// replaces the settings as a whole, a caller has to send all of them.
common::Result<ClientRoutingSettings> decodeClientRoutingSettings(std::string_view json) {
  auto doc = common::parseJSON(json);
  if (!doc) return std::move(doc).error();
  ClientRoutingSettings s;
  if (auto st = decodeObject(*doc, s, kRoutingFields, "ClientRoutingSettings"); !st) {
    return std::move(st).error();
  }
  return s;
}

}  // namespace profiledb
