// src/svcipc/protocol.cpp
#include "svcipc/protocol.h"

#include <boost/json.hpp>

#include <array>
#include <chrono>

#include "client/killswitch.h"
#include "common/bytes.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/random.h"
#include "common/text.h"
#include "profiledb/timestamp.h"

namespace svcipc {

namespace {

using common::JsonField;
using common::decodeInto;
using Value = boost::json::value;

// Turns requests and messages of the link into JSON text and back, and moves run options between
// client::Options and the subset that is sent. The encoders nest: a request embeds its options, a
// message its stats and profile, each as ready JSON text. The decoders parse the text, refuse
// anything but an object, walk its members and hand nested objects to decodeObject with a table of
// fields. Keys are therefore written in an encoder and repeated in a decoder or table, and the two
// must change together.
common::Status decodeTime(const Value& v, std::chrono::system_clock::time_point& out, std::string_view field) {
  // Null leaves out untouched, so a fresh Stats keeps its default time.
  if (v.is_null()) return {};
  std::string text;
  if (auto st = common::jsonGet(v, text, field); !st) return st;
  auto ts = profiledb::parseTimestamp(text);
  if (!ts) return common::Wrap(std::move(ts).error(), "parsing time: {}");
  // The two parts are added before the cast, which cuts the sum to the clock's tick: with a tick
  // of 100 ns, 5 s and 250 ns become 5 s and 200 ns.
  out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts->unixSeconds) +
                                                                      std::chrono::nanoseconds(ts->nanos)));
  return {};
}

// Makes one table entry. The key is used twice, to match the member and to name the field for
// decodeInto, and the lambda captures nothing because key and member are pasted in by the macro.
#define SVC_FIELD(T, key, member) \
  JsonField<T> { key, [](const Value& v, T& o) { return decodeInto(v, o.member, key); } }

// StartedAt has an entry of its own because its text must be parsed into a time point. The array
// length is written by hand: an entry too many does not compile, but one too few leaves an empty
// entry at the end.
const std::array<JsonField<client::Stats>, 8> kStatsFields{{
    {"StartedAt", [](const Value& v, client::Stats& o) { return decodeTime(v, o.StartedAt, "StartedAt"); }},
    SVC_FIELD(client::Stats, "UploadedBytes", UploadedBytes),
    SVC_FIELD(client::Stats, "DownloadedBytes", DownloadedBytes),
    SVC_FIELD(client::Stats, "UploadBps", UploadBps),
    SVC_FIELD(client::Stats, "DownloadBps", DownloadBps),
    SVC_FIELD(client::Stats, "TunnelIPv6", TunnelIPv6),
    SVC_FIELD(client::Stats, "ServerIPv4", ServerIPv4),
    SVC_FIELD(client::Stats, "TunnelIPv4", TunnelIPv4),
}};

// zr::decodeNode takes JSON text, so each element is serialized again before it is decoded. A node
// that fails hands its error to jsonGetList, and n is assigned only after success.
common::Status decodeNodes(const Value& v, std::vector<zr::Node>& out) {
  return common::jsonGetList(v, out, "Nodes", [](const Value& e, zr::Node& n, std::string_view) -> common::Status {
    auto node = zr::decodeNode(boost::json::serialize(e));
    if (!node) return std::move(node).error();
    n = std::move(*node);
    return {};
  });
}

// Nodes is the one list of objects here and goes through decodeNodes. A new field needs an entry
// and a larger array length.
const std::array<JsonField<zr::Profile>, 27> kProfileFields{{
    SVC_FIELD(zr::Profile, "Username", Username),
    SVC_FIELD(zr::Profile, "PromoCode", PromoCode),
    SVC_FIELD(zr::Profile, "ExpiresAt", ExpiresAt),
    SVC_FIELD(zr::Profile, "MaxConnections", MaxConnections),
    SVC_FIELD(zr::Profile, "ActiveSessions", ActiveSessions),
    SVC_FIELD(zr::Profile, "RegisteredDevices", RegisteredDevices),
    SVC_FIELD(zr::Profile, "TrafficLimitBytes", TrafficLimitBytes),
    SVC_FIELD(zr::Profile, "TrafficUsedBytes", TrafficUsedBytes),
    SVC_FIELD(zr::Profile, "TrafficRemainingBytes", TrafficRemainingBytes),
    SVC_FIELD(zr::Profile, "SessionUploadedBytes", SessionUploadedBytes),
    SVC_FIELD(zr::Profile, "SessionDownloadedBytes", SessionDownloadedBytes),
    SVC_FIELD(zr::Profile, "Transport", Transport),
    SVC_FIELD(zr::Profile, "Cipher", Cipher),
    SVC_FIELD(zr::Profile, "SupportPort", SupportPort),
    SVC_FIELD(zr::Profile, "SupportURL", SupportURL),
    SVC_FIELD(zr::Profile, "SubscriptionURL", SubscriptionURL),
    SVC_FIELD(zr::Profile, "CurrentTariffName", CurrentTariffName),
    SVC_FIELD(zr::Profile, "CurrentTariffDays", CurrentTariffDays),
    SVC_FIELD(zr::Profile, "PersonalPromoCode", PersonalPromoCode),
    SVC_FIELD(zr::Profile, "ReferralLink", ReferralLink),
    SVC_FIELD(zr::Profile, "ReferralBalance", ReferralBalance),
    SVC_FIELD(zr::Profile, "ServiceName", ServiceName),
    SVC_FIELD(zr::Profile, "ConnectionBlocked", ConnectionBlocked),
    SVC_FIELD(zr::Profile, "ConnectionBlockedReason", ConnectionBlockedReason),
    SVC_FIELD(zr::Profile, "ConnectionBlockedCode", ConnectionBlockedCode),
    SVC_FIELD(zr::Profile, "ServerCaps", ServerCaps),
    {"Nodes", [](const Value& v, zr::Profile& o) { return decodeNodes(v, o.Nodes); }},
}};

const std::array<JsonField<RunOptions>, 13> kRunOptionsFields{{
    SVC_FIELD(RunOptions, "connection_string", ConnectionString),
    SVC_FIELD(RunOptions, "preferred_node_id", PreferredNodeID),
    SVC_FIELD(RunOptions, "device_id", DeviceID),
    SVC_FIELD(RunOptions, "client_version", ClientVersion),
    SVC_FIELD(RunOptions, "transport_preference", TransportPreference),
    SVC_FIELD(RunOptions, "use_server_routing", UseServerRouting),
    SVC_FIELD(RunOptions, "client_direct_core_enabled", ClientDirectCoreEnabled),
    SVC_FIELD(RunOptions, "client_direct_tcp_enabled", ClientDirectTCPEnabled),
    SVC_FIELD(RunOptions, "torrent_bypass_enabled", TorrentBypassEnabled),
    SVC_FIELD(RunOptions, "split_tunnel_mode", SplitTunnelMode),
    SVC_FIELD(RunOptions, "split_tunnel_apps", SplitTunnelApps),
    SVC_FIELD(RunOptions, "kill_switch", KillSwitch),
    SVC_FIELD(RunOptions, "allow_lan", AllowLAN),
}};

#undef SVC_FIELD

// T and N come from the table, so a table cannot be paired with the wrong type. Keys are asked to
// match exactly, in the same way as the plain comparisons in decodeRequest and decodeMessage.
template <typename T, std::size_t N>
common::Status decodeObject(const Value& v, T& out, const std::array<JsonField<T>, N>& fields, std::string_view what) {
  return common::jsonDecodeObject(v, out, fields, what, common::JsonKeys::Exact);
}

}  // namespace

RunOptions RunOptions::From(const client::Options& o) {
  RunOptions r;
  r.ConnectionString = o.ConnectionString;
  r.PreferredNodeID = o.PreferredNodeID;
  r.DeviceID = o.DeviceID;
  r.ClientVersion = o.ClientVersion;
  r.TransportPreference = o.TransportPreference;
  r.UseServerRouting = o.UseServerRouting;
  r.ClientDirectCoreEnabled = o.ClientDirectCoreEnabled;
  r.ClientDirectTCPEnabled = o.ClientDirectTCPEnabled;
  r.TorrentBypassEnabled = o.TorrentBypassEnabled;
  r.SplitTunnelMode = o.SplitTunnelMode;
  r.SplitTunnelApps = o.SplitTunnelApps;
  r.KillSwitch = o.KillSwitch != nullptr;
  r.AllowLAN = o.KillSwitch != nullptr && o.KillSwitch->AllowLAN();
  return r;
}

common::Status RunOptions::Validate() const {
  // An empty mode passes, because encodeRunOptions leaves an empty one out and it arrives here as
  // an empty string.
  if (!SplitTunnelMode.empty() && SplitTunnelMode != "all" && SplitTunnelMode != "selected" &&
      SplitTunnelMode != "excluded") {
    return common::Errorf("недопустимый режим раздельного туннеля {}", common::quote(SplitTunnelMode));
  }
  // The limit itself is allowed: 512 apps pass, 513 fail.
  if (SplitTunnelApps.size() > kMaxSplitTunnelApps) {
    return common::Errorf("слишком много приложений раздельного туннеля: {} (не больше {})", SplitTunnelApps.size(),
                          kMaxSplitTunnelApps);
  }
  for (const auto& app : SplitTunnelApps) {
    // The length is in bytes, not characters, so a path of Cyrillic letters in UTF-8 reaches 1024
    // after 512 of them. A zero byte is refused because a C-style API would take it for the end of
    // the path.
    if (app.size() > kMaxSplitTunnelAppPath || app.find('\0') != std::string::npos) {
      return common::Error("недопустимый путь приложения раздельного туннеля");
    }
  }
  return {};
}

// KillSwitch is left unset, since a flag cannot bring back what the sender's field pointed to;
// code that needs it has to read the flag from RunOptions. The adapter name is fixed here because
// the request carries none.
client::Options RunOptions::ToOptions() const {
  client::Options o;
  o.ConnectionString = ConnectionString;
  o.AdapterName = "ZR";
  o.PreferredNodeID = PreferredNodeID;
  o.DeviceID = DeviceID;
  o.ClientVersion = ClientVersion;
  o.TransportPreference = TransportPreference;
  o.UseServerRouting = UseServerRouting;
  o.ClientDirectCoreEnabled = ClientDirectCoreEnabled;
  o.ClientDirectTCPEnabled = ClientDirectTCPEnabled;
  o.TorrentBypassEnabled = TorrentBypassEnabled;
  o.SplitTunnelMode = SplitTunnelMode;
  o.SplitTunnelApps = SplitTunnelApps;
  return o;
}

std::string encodeRunOptions(const RunOptions& o) {
  common::JsonWriter w;
  w.beginObject()
      .field("connection_string", o.ConnectionString)
      .fieldOmitEmpty("preferred_node_id", o.PreferredNodeID)
      .fieldOmitEmpty("device_id", o.DeviceID)
      .fieldOmitEmpty("client_version", o.ClientVersion)
      .fieldOmitEmpty("transport_preference", o.TransportPreference)
      .fieldOmitEmpty("use_server_routing", o.UseServerRouting)
      .fieldOmitEmpty("client_direct_core_enabled", o.ClientDirectCoreEnabled)
      .fieldOmitEmpty("client_direct_tcp_enabled", o.ClientDirectTCPEnabled)
      .fieldOmitEmpty("torrent_bypass_enabled", o.TorrentBypassEnabled)
      .fieldOmitEmpty("split_tunnel_mode", o.SplitTunnelMode)
      .fieldOmitEmpty("split_tunnel_apps", o.SplitTunnelApps)
      .fieldOmitEmpty("kill_switch", o.KillSwitch)
      .fieldOmitEmpty("allow_lan", o.AllowLAN)
      .endObject();
  return w.take();
}

std::string encodeRequest(const Request& r) {
  common::JsonWriter w;
  w.beginObject().field("op", r.Op).fieldOmitEmpty("run_id", r.RunID).fieldOmitEmpty("hold_id", r.HoldID);
  // The key is written only when options are set, so their absence survives the trip as an empty
  // optional. raw inserts the text as it is, so it has to be complete JSON without a line feed.
  if (r.Options) w.key("options").raw(encodeRunOptions(*r.Options));
  w.endObject();
  return w.take();
}

// Zero counters and empty addresses are written too, unlike the fields of a request. StartedAt
// goes out as text, which decodeTime reads back.
std::string encodeStats(const client::Stats& s) {
  common::JsonWriter w;
  w.beginObject()
      .field("StartedAt", common::formatRFC3339Nano(s.StartedAt))
      .field("UploadedBytes", s.UploadedBytes)
      .field("DownloadedBytes", s.DownloadedBytes)
      .field("UploadBps", s.UploadBps)
      .field("DownloadBps", s.DownloadBps)
      .field("TunnelIPv6", s.TunnelIPv6)
      .field("ServerIPv4", s.ServerIPv4)
      .field("TunnelIPv4", s.TunnelIPv4)
      .endObject();
  return w.take();
}

// A canceled run, for example, ends as {"kind":"done","canceled":true}: flags that are false and
// an empty error do not appear.
std::string encodeMessage(const Message& m) {
  common::JsonWriter w;
  w.beginObject().field("kind", m.Kind).fieldOmitEmpty("text", m.Text);
  if (m.Stats) w.key("stats").raw(encodeStats(*m.Stats));
  if (m.Profile) w.key("profile").raw(zr::encodeProfile(*m.Profile));
  w.fieldOmitEmpty("error", m.Error)
      .fieldOmitEmpty("canceled", m.Canceled)
      .fieldOmitEmpty("preempted", m.Preempted)
      .fieldOmitEmpty("key_session_ended", m.KeySessionEnded)
      .endObject();
  return w.take();
}

// Checks form only: an unknown op, a missing op or options out of range still decode, so the
// receiver has to check the op and call RunOptions::Validate itself.
common::Result<Request> decodeRequest(std::string_view line) {
  auto v = common::parseJSON(line);
  if (!v) return std::move(v).error();
  if (!v->is_object()) return common::Errorf("json: cannot unmarshal {} into value of type svcipc.Request", common::jsonKindName(*v));
  Request r;
  for (const auto& m : v->get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    // A key that matches no branch leaves this status at its default, which is success, so unknown
    // keys are skipped and a newer peer may add some.
    common::Status st;
    if (key == "op") {
      st = common::jsonGet(m.value(), r.Op, "op");
    } else if (key == "run_id") {
      st = common::jsonGet(m.value(), r.RunID, "run_id");
    } else if (key == "hold_id") {
      st = common::jsonGet(m.value(), r.HoldID, "hold_id");
    } else if (key == "options") {
      // Null means the same as no options at all.
      if (m.value().is_null()) {
        r.Options.reset();
        continue;
      }
      // Decoded into a local first, so the request never holds options that were only partly read.
      RunOptions o;
      st = decodeObject(m.value(), o, kRunOptionsFields, "svcipc.RunOptions");
      if (st) r.Options = std::move(o);
    }
    if (!st) return std::move(st).error();
  }
  return r;
}

// Follows decodeRequest: unknown keys are skipped and the first bad field ends the decoding with
// its error. Kind is not checked here; RunRemote passes over the kinds it does not know.
common::Result<Message> decodeMessage(std::string_view line) {
  auto v = common::parseJSON(line);
  if (!v) return std::move(v).error();
  if (!v->is_object()) return common::Errorf("json: cannot unmarshal {} into value of type svcipc.Message", common::jsonKindName(*v));
  Message msg;
  for (const auto& m : v->get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    common::Status st;
    if (key == "kind") {
      st = common::jsonGet(m.value(), msg.Kind, "kind");
    } else if (key == "text") {
      st = common::jsonGet(m.value(), msg.Text, "text");
    } else if (key == "error") {
      st = common::jsonGet(m.value(), msg.Error, "error");
    } else if (key == "canceled") {
      st = common::jsonGet(m.value(), msg.Canceled, "canceled");
    } else if (key == "preempted") {
      st = common::jsonGet(m.value(), msg.Preempted, "preempted");
    } else if (key == "key_session_ended") {
      st = common::jsonGet(m.value(), msg.KeySessionEnded, "key_session_ended");
    } else if (key == "stats") {
      // Null counts as absent, which is why RunRemote tests the optional before it calls the
      // callback.
      if (m.value().is_null()) {
        msg.Stats.reset();
        continue;
      }
      client::Stats s;
      st = decodeObject(m.value(), s, kStatsFields, "client.Stats");
      if (st) msg.Stats = std::move(s);
    } else if (key == "profile") {
      if (m.value().is_null()) {
        msg.Profile.reset();
        continue;
      }
      zr::Profile p;
      st = decodeObject(m.value(), p, kProfileFields, "zr.Profile");
      if (st) msg.Profile = std::move(p);
    }
    if (!st) return std::move(st).error();
  }
  return msg;
}

std::string newID() {
  std::array<std::uint8_t, 12> b{};
  if (common::randomFill(b)) return common::hexEncode(b);
  // This form is decimal and, for present-day times, 19 digits long, so no code may count on 24
  // hex digits.
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

common::Error remoteError(std::string text, std::optional<common::Error> cause) {
  // Wrapping lets a caller test for the cause with common::Is, while the text stays the service's
  // own.
  if (cause) return common::Error::wrapping(std::move(*cause), std::move(text));
  return common::Error(std::move(text));
}

}  // namespace svcipc
