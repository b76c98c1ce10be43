// src/zr/records_json.cpp
// JSON forms of the protocol records: requests written with keys in declared order,
// responses read with keys matched regardless of case and unknown keys ignored.
#include <boost/json.hpp>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "zr/records.h"

namespace zr {
namespace {

namespace json = boost::json;
using common::Status;

// Converts the protocol records to and from JSON. Reading is driven by tables: each record type
// has an array that pairs a key with a small function storing the value in one member, and a
// decodeInto overload that runs the array. Nested records and lists come back through decodeInto,
// so one call on a ControlResponse walks down to the endpoints inside its nodes. Writing is
// spelled out by hand with a JsonWriter, and the order of the calls is the order of the keys. A
// new member therefore needs a table entry, a larger array size and, where the record is also
// written, a line in its writer.
template <typename T>
using Field = common::JsonField<T>;

// Builds one table entry. The key serves twice, as the name to match and as the label passed to
// decodeInto. The lambda captures nothing, and the member's type picks the decodeInto overload, so
// changing a member's type in the header also changes how its JSON value is read.
#define ZR_FIELD(T, key, member) \
  Field<T> { key, [](const json::value& v, T& r) -> Status { return decodeInto(v, r.member, key); } }

using common::decodeInto;
// These must be declared before the list template and the tables. The template calls decodeInto on
// its element type, and argument-dependent lookup does not reach into an unnamed namespace, so an
// overload declared further down would not be found.
Status decodeInto(const json::value& v, NodeEndpoint& out, std::string_view k);
Status decodeInto(const json::value& v, Node& out, std::string_view k);
Status decodeInto(const json::value& v, RouteRule& out, std::string_view k);
Status decodeInto(const json::value& v, RouteOutbound& out, std::string_view k);
Status decodeInto(const json::value& v, RoutingPolicy& out, std::string_view k);

// Reads a list of any element type that has a decodeInto overload, strings as well as records. For
// Node::Fallbacks, T is NodeEndpoint, so each element goes to the NodeEndpoint overload and from
// there to kEndpointFields.
template <typename T>
Status decodeInto(const json::value& v, std::vector<T>& out, std::string_view k) {
  // The lambda is needed because decodeInto is an overload set, which cannot be passed as a
  // function argument by its bare name.
  return common::jsonGetList(v, out, k, [](const json::value& e, T& o, std::string_view f) {
    return decodeInto(e, o, f);
  });
}

// The one place that chooses how keys are matched, so nested records follow the same rule as the
// outermost one. N is deduced from the table, and what names the record type for the decoder.
template <typename T, std::size_t N>
Status decodeObject(const json::value& v, T& out, const std::array<Field<T>, N>& fields,
                    std::string_view what) {
  return common::jsonDecodeObject(v, out, fields, what, common::JsonKeys::IgnoreCase);
}

// The size is written out and must match the entries: too small a number does not compile, while
// too large a number leaves a blank entry at the end of the table.
const std::array<Field<NodeEndpoint>, 3> kEndpointFields{
    ZR_FIELD(NodeEndpoint, "host", Host),
    ZR_FIELD(NodeEndpoint, "control_port", ControlPort),
    ZR_FIELD(NodeEndpoint, "server_caps", ServerCaps),
};

// The keys have to agree with those in writeNode, or a node written by encodeNode would lose
// members when decodeNode reads it back.
const std::array<Field<Node>, 14> kNodeFields{
    ZR_FIELD(Node, "id", ID),
    ZR_FIELD(Node, "name", Name),
    ZR_FIELD(Node, "country", Country),
    ZR_FIELD(Node, "host", Host),
    ZR_FIELD(Node, "control_port", ControlPort),
    ZR_FIELD(Node, "max_clients", MaxClients),
    ZR_FIELD(Node, "active_sessions", ActiveSessions),
    ZR_FIELD(Node, "load_percent", LoadPercent),
    ZR_FIELD(Node, "online", Online),
    ZR_FIELD(Node, "server_caps", ServerCaps),
    ZR_FIELD(Node, "local_routing_enabled", LocalRoutingEnabled),
    ZR_FIELD(Node, "auto_fallback_only", AutoFallbackOnly),
    ZR_FIELD(Node, "fallbacks", Fallbacks),
    ZR_FIELD(Node, "wifi", WiFi),
};

// "outboundTag" is in camel case while the other routing lists use underscores. Ignoring case does
// not bridge that: "OUTBOUNDTAG" matches this entry, "outbound_tag" does not.
const std::array<Field<RouteRule>, 5> kRuleFields{
    ZR_FIELD(RouteRule, "type", Type),
    ZR_FIELD(RouteRule, "domain", Domain),
    ZR_FIELD(RouteRule, "ip", IP),
    ZR_FIELD(RouteRule, "network", Network),
    ZR_FIELD(RouteRule, "outboundTag", OutboundTag),
};

const std::array<Field<RouteOutbound>, 2> kOutboundFields{
    ZR_FIELD(RouteOutbound, "tag", Tag),
    ZR_FIELD(RouteOutbound, "type", Type),
};

// Outbounds and Rules use the list template above, which leads to kOutboundFields and kRuleFields.
const std::array<Field<RoutingPolicy>, 9> kRoutingFields{
    ZR_FIELD(RoutingPolicy, "version", Version),
    ZR_FIELD(RoutingPolicy, "domainStrategy", DomainStrategy),
    ZR_FIELD(RoutingPolicy, "dns_servers", DNSServers),
    ZR_FIELD(RoutingPolicy, "direct_domains", DirectDomains),
    ZR_FIELD(RoutingPolicy, "proxy_domains", ProxyDomains),
    ZR_FIELD(RoutingPolicy, "direct_ips", DirectIPs),
    ZR_FIELD(RoutingPolicy, "proxy_ips", ProxyIPs),
    ZR_FIELD(RoutingPolicy, "outbounds", Outbounds),
    ZR_FIELD(RoutingPolicy, "rules", Rules),
};

// The largest table, with one entry for each member of ControlResponse. Nodes and Routing descend
// into the tables above; the other entries are plain values or lists of strings.
const std::array<Field<ControlResponse>, 43> kResponseFields{
    ZR_FIELD(ControlResponse, "protocol_version", ProtocolVersion),
    ZR_FIELD(ControlResponse, "control_tls", ControlTLS),
    ZR_FIELD(ControlResponse, "status", Status),
    ZR_FIELD(ControlResponse, "message", Message),
    ZR_FIELD(ControlResponse, "username", Username),
    ZR_FIELD(ControlResponse, "promo_code", PromoCode),
    ZR_FIELD(ControlResponse, "expires_at", ExpiresAt),
    ZR_FIELD(ControlResponse, "max_connections", MaxConnections),
    ZR_FIELD(ControlResponse, "active_sessions", ActiveSessions),
    ZR_FIELD(ControlResponse, "registered_devices", RegisteredDevices),
    ZR_FIELD(ControlResponse, "traffic_limit_bytes", TrafficLimitBytes),
    ZR_FIELD(ControlResponse, "traffic_used_bytes", TrafficUsedBytes),
    ZR_FIELD(ControlResponse, "traffic_remaining_bytes", TrafficRemainingBytes),
    ZR_FIELD(ControlResponse, "session_uploaded_bytes", SessionUploadedBytes),
    ZR_FIELD(ControlResponse, "session_downloaded_bytes", SessionDownloadedBytes),
    ZR_FIELD(ControlResponse, "udp_port", UDPPort),
    ZR_FIELD(ControlResponse, "data_port", DataPort),
    ZR_FIELD(ControlResponse, "data_conn_count", DataConnCount),
    ZR_FIELD(ControlResponse, "data_features", DataFeatures),
    ZR_FIELD(ControlResponse, "transport", Transport),
    ZR_FIELD(ControlResponse, "cipher", Cipher),
    ZR_FIELD(ControlResponse, "support_port", SupportPort),
    ZR_FIELD(ControlResponse, "support_url", SupportURL),
    ZR_FIELD(ControlResponse, "subscription_url", SubscriptionURL),
    ZR_FIELD(ControlResponse, "current_tariff_name", CurrentTariffName),
    ZR_FIELD(ControlResponse, "current_tariff_days", CurrentTariffDays),
    ZR_FIELD(ControlResponse, "personal_promo_code", PersonalPromoCode),
    ZR_FIELD(ControlResponse, "referral_link", ReferralLink),
    ZR_FIELD(ControlResponse, "referral_balance", ReferralBalance),
    ZR_FIELD(ControlResponse, "service_name", ServiceName),
    ZR_FIELD(ControlResponse, "connection_blocked", ConnectionBlocked),
    ZR_FIELD(ControlResponse, "connection_blocked_reason", ConnectionBlockedReason),
    ZR_FIELD(ControlResponse, "connection_blocked_code", ConnectionBlockedCode),
    ZR_FIELD(ControlResponse, "server_caps", ServerCaps),
    ZR_FIELD(ControlResponse, "session_id", SessionID),
    ZR_FIELD(ControlResponse, "session_key", SessionKey),
    ZR_FIELD(ControlResponse, "tunnel_ip", TunnelIP),
    ZR_FIELD(ControlResponse, "tunnel_mtu", TunnelMTU),
    ZR_FIELD(ControlResponse, "ipv6_enabled", IPv6Enabled),
    ZR_FIELD(ControlResponse, "tunnel_ipv6", TunnelIPv6),
    ZR_FIELD(ControlResponse, "tunnel_ipv6_prefix_length", TunnelIPv6PrefixLength),
    ZR_FIELD(ControlResponse, "nodes", Nodes),
    ZR_FIELD(ControlResponse, "routing", Routing),
};

// The key label is unused in these five overloads: a nested record is reported under its type name
// instead of the key it was found at.
Status decodeInto(const json::value& v, NodeEndpoint& out, std::string_view) {
  return decodeObject(v, out, kEndpointFields, "NodeEndpoint");
}
Status decodeInto(const json::value& v, Node& out, std::string_view) {
  return decodeObject(v, out, kNodeFields, "Node");
}
Status decodeInto(const json::value& v, RouteRule& out, std::string_view) {
  return decodeObject(v, out, kRuleFields, "RouteRule");
}
Status decodeInto(const json::value& v, RouteOutbound& out, std::string_view) {
  return decodeObject(v, out, kOutboundFields, "RouteOutbound");
}
Status decodeInto(const json::value& v, RoutingPolicy& out, std::string_view) {
  return decodeObject(v, out, kRoutingFields, "RoutingPolicy");
}

// Shared entry for whole documents: parse the text, then decode the root value through the given
// table. The caller gets either a complete record or an error, never a partly filled record.
template <typename T, std::size_t N>
common::Result<T> decodeDocument(std::string_view text, const std::array<Field<T>, N>& fields,
                                 std::string_view what) {
  auto doc = common::parseJSON(text);
  if (!doc) return std::move(doc).error();
  // Value-initialised so that members the decoding does not touch hold their defaults rather than
  // indeterminate values.
  T out{};
  if (auto st = decodeObject(*doc, out, fields, what); !st) return std::move(st).error();
  return out;
}

// The host and port are written even when blank or zero; the capability list appears just when it
// has entries.
void writeEndpoint(common::JsonWriter& w, const NodeEndpoint& e) {
  w.beginObject();
  w.field("host", e.Host);
  w.field("control_port", e.ControlPort);
  w.fieldOmitEmpty("server_caps", e.ServerCaps);
  w.endObject();
}

// Used for a single node and for the nodes of a profile, so a change here alters both outputs. ID,
// name, host and control port are written unconditionally. A node with those four set and the rest
// at default gives an object with exactly four keys.
void writeNode(common::JsonWriter& w, const Node& n) {
  w.beginObject();
  w.field("id", n.ID);
  w.field("name", n.Name);
  w.fieldOmitEmpty("country", n.Country);
  w.field("host", n.Host);
  w.field("control_port", n.ControlPort);
  w.fieldOmitEmpty("max_clients", n.MaxClients);
  w.fieldOmitEmpty("active_sessions", n.ActiveSessions);
  w.fieldOmitEmpty("load_percent", n.LoadPercent);
  w.fieldOmitEmpty("online", n.Online);
  w.fieldOmitEmpty("server_caps", n.ServerCaps);
  w.fieldOmitEmpty("local_routing_enabled", n.LocalRoutingEnabled);
  w.fieldOmitEmpty("auto_fallback_only", n.AutoFallbackOnly);
  // The list is built by hand because its elements are records, and the test gives it the same
  // omit-when-empty treatment as the simple fields around it.
  if (!n.Fallbacks.empty()) {
    w.key("fallbacks").beginArray();
    for (const auto& e : n.Fallbacks) writeEndpoint(w, e);
    w.endArray();
  }
  w.fieldOmitEmpty("wifi", n.WiFi);
  w.endObject();
}

// Each top-level key is optional, so a default policy is written as an empty object, and decoding
// that object yields a default policy again.
void writeRoutingPolicy(common::JsonWriter& w, const RoutingPolicy& p) {
  w.beginObject();
  w.fieldOmitEmpty("version", p.Version);
  w.fieldOmitEmpty("domainStrategy", p.DomainStrategy);
  w.fieldOmitEmpty("dns_servers", p.DNSServers);
  w.fieldOmitEmpty("direct_domains", p.DirectDomains);
  w.fieldOmitEmpty("proxy_domains", p.ProxyDomains);
  w.fieldOmitEmpty("direct_ips", p.DirectIPs);
  w.fieldOmitEmpty("proxy_ips", p.ProxyIPs);
  if (!p.Outbounds.empty()) {
    w.key("outbounds").beginArray();
    for (const auto& o : p.Outbounds) {
      // The tag is written even when empty, since it is the name of the outbound; an empty type is
      // dropped.
      w.beginObject().field("tag", o.Tag).fieldOmitEmpty("type", o.Type).endObject();
    }
    w.endArray();
  }
  if (!p.Rules.empty()) {
    w.key("rules").beginArray();
    for (const auto& r : p.Rules) {
      w.beginObject();
      w.fieldOmitEmpty("type", r.Type);
      w.fieldOmitEmpty("domain", r.Domain);
      w.fieldOmitEmpty("ip", r.IP);
      w.fieldOmitEmpty("network", r.Network);
      // Written unconditionally, unlike the match conditions above it. A rule with just IP and
      // OutboundTag set becomes an object with the keys "ip" and "outboundTag".
      w.field("outboundTag", r.OutboundTag);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

}  // namespace

// Action, username and secret key are present in each request, empty or not. The rest is left out
// when unset, so a default request has just these three keys.
std::string encodeControlRequest(const ControlRequest& r) {
  common::JsonWriter w;
  w.beginObject();
  w.fieldOmitEmpty("protocol_version", r.ProtocolVersion);
  w.field("action", r.Action);
  w.field("username", r.Username);
  w.field("secret_key", r.SecretKey);
  w.fieldOmitEmpty("secret", r.Secret);
  w.fieldOmitEmpty("node_id", r.NodeID);
  w.fieldOmitEmpty("device_id", r.DeviceID);
  w.fieldOmitEmpty("client_version", r.ClientVersion);
  w.fieldOmitEmpty("transport_preference", r.TransportPreference);
  w.fieldOmitEmpty("data_features", r.DataFeatures);
  w.fieldOmitEmpty("client_caps", r.ClientCaps);
  w.endObject();
  return w.take();
}

// Success means that the text parsed and its values could be stored in the members. It says
// nothing about whether Status reports success or whether ports and counts are in a usable range;
// callers check those.
common::Result<ControlResponse> decodeControlResponse(std::string_view text) {
  return decodeDocument(text, kResponseFields, "ControlResponse");
}

std::string encodeNode(const Node& node) {
  common::JsonWriter w;
  writeNode(w, node);
  return w.take();
}

common::Result<Node> decodeNode(std::string_view text) {
  return decodeDocument(text, kNodeFields, "Node");
}

std::string encodeRoutingPolicy(const RoutingPolicy& policy) {
  common::JsonWriter w;
  writeRoutingPolicy(w, policy);
  return w.take();
}

common::Result<RoutingPolicy> decodeRoutingPolicy(std::string_view text) {
  return decodeDocument(text, kRoutingFields, "RoutingPolicy");
}

// Writes every member of Profile by hand, so a member added to the struct stays out of the output
// until a line is added here. Zero and empty values are written as they are, which gives readers a
// fixed set of top-level keys.
std::string encodeProfile(const Profile& p) {
  common::JsonWriter w;
  w.beginObject();
  w.field("Username", p.Username);
  w.field("PromoCode", p.PromoCode);
  w.field("ExpiresAt", p.ExpiresAt);
  w.field("MaxConnections", p.MaxConnections);
  w.field("ActiveSessions", p.ActiveSessions);
  w.field("RegisteredDevices", p.RegisteredDevices);
  w.field("TrafficLimitBytes", p.TrafficLimitBytes);
  w.field("TrafficUsedBytes", p.TrafficUsedBytes);
  w.field("TrafficRemainingBytes", p.TrafficRemainingBytes);
  w.field("SessionUploadedBytes", p.SessionUploadedBytes);
  w.field("SessionDownloadedBytes", p.SessionDownloadedBytes);
  w.field("Transport", p.Transport);
  w.field("Cipher", p.Cipher);
  w.field("SupportPort", p.SupportPort);
  w.field("SupportURL", p.SupportURL);
  w.field("SubscriptionURL", p.SubscriptionURL);
  w.field("CurrentTariffName", p.CurrentTariffName);
  w.field("CurrentTariffDays", p.CurrentTariffDays);
  w.field("PersonalPromoCode", p.PersonalPromoCode);
  w.field("ReferralLink", p.ReferralLink);
  w.field("ReferralBalance", p.ReferralBalance);
  w.field("ServiceName", p.ServiceName);
  w.field("ConnectionBlocked", p.ConnectionBlocked);
  w.field("ConnectionBlockedReason", p.ConnectionBlockedReason);
  w.field("ConnectionBlockedCode", p.ConnectionBlockedCode);
  w.field("ServerCaps", p.ServerCaps);
  // An account without nodes gets an empty array here, whereas writeNode drops an empty fallback
  // list altogether.
  w.key("Nodes").beginArray();
  // The nodes keep their protocol form: keys such as "control_port" and omitted empty values,
  // unlike the member-name keys of the profile around them.
  for (const auto& n : p.Nodes) writeNode(w, n);
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace zr
