// testnode/accounts.cpp
#include "testnode/accounts.h"

#include <boost/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/json.h"

namespace testnode {
namespace {

namespace json = boost::json;
using common::Error;
using common::Errorf;

// Read in both directions: parseFault turns a configured word into a FaultKind, and faultName
// turns the kind back into its word. The array length is written out, so a new kind needs both an
// entry and a larger count. A count above the number of entries would leave a pair with an empty
// name, which an absent "kind" would then match in parseFault.
constexpr std::array<std::pair<FaultKind, std::string_view>, 11> kFaultNames{{
    {FaultKind::WrongKey, "wrong_key"},
    {FaultKind::BadLength, "bad_length"},
    {FaultKind::TrailingBytes, "trailing_bytes"},
    {FaultKind::Slow, "slow"},
    {FaultKind::Reject, "reject"},
    {FaultKind::ShortPlaintext, "short_plaintext"},
    {FaultKind::TruncatedJson, "truncated_json"},
    {FaultKind::BadJson, "bad_json"},
    {FaultKind::Close, "close"},
    {FaultKind::HttpsShortBody, "https_short_body"},
    {FaultKind::HttpsLengthMismatch, "https_length_mismatch"},
}};

// Typos in a test's configuration should fail loudly rather than silently do nothing.
common::Status onlyKeys(const json::object& o, std::initializer_list<std::string_view> allowed,
                        std::string_view where) {
  // Stops at the first key outside the list and names it. Only this level is looked at, so each
  // nested object needs its own call with its own list.
  for (const auto& m : o) {
    bool known = false;
    for (auto k : allowed) known = known || m.key() == k;
    if (!known) return Errorf("accounts: {}: unknown key \"{}\"", where, std::string_view(m.key()));
  }
  return {};
}

// Reads an optional integer with inclusive bounds. An absent key yields def, so callers can assign
// the result without a presence test. A value of the wrong type or out of range is an error, never
// clamped: delay_ms of 600001 against a limit of 600000 fails.
common::Result<std::int64_t> getInt(const json::object& o, std::string_view key, std::int64_t def,
                                    std::int64_t lo, std::int64_t hi, std::string_view where) {
  const json::value* v = o.if_contains(key);
  // The default skips the range check below, so a caller must pass one that already suits the
  // field.
  if (!v) return def;
  std::int64_t n = 0;
  if (auto st = common::jsonGet(*v, n, key); !st) return Errorf("accounts: {}: {}", where, st.error().message());
  if (n < lo || n > hi) return Errorf("accounts: {}: {} must lie in {}–{}", where, key, lo, hi);
  return n;
}

// Leaves out untouched when the key is absent, so whatever the caller stored there beforehand acts
// as the default. A key that is present overwrites it, even with an empty string, and JSON null
// counts as a wrong type.
common::Status getString(const json::object& o, std::string_view key, std::string& out,
                         std::string_view where) {
  const json::value* v = o.if_contains(key);
  if (!v) return {};
  if (!v->is_string()) return Errorf("accounts: {}: {} must be a string", where, key);
  out = std::string(v->get_string());
  return {};
}

// Builds the Fault of one account. Apart from "count" and "extra", the values are type and range
// checked whatever the kind, so a bad delay_ms fails even for a kind that is not about timing. The
// account's token is needed to derive the default wrong token, so the caller must have read it
// first.
common::Result<Fault> parseFault(const json::value& v, const std::string& token,
                                 const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: fault must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"kind", "token", "length", "count", "extra", "delay_ms", "status",
                             "message", "text"},
                         where);
      !st)
    return std::move(st).error();
  Fault f;
  std::string kind;
  if (auto st = getString(o, "kind", kind, where); !st) return std::move(st).error();
  // An absent or empty kind is accepted and leaves f.kind at its initial value, while the
  // remaining fields are still read. Only a non-empty word that matches no table entry is refused.
  bool found = kind.empty();
  for (const auto& [k, name] : kFaultNames) {
    if (name == kind) {
      f.kind = k;
      found = true;
    }
  }
  if (!found) return Errorf("accounts: {}: unknown fault kind \"{}\"", where, kind);

  // Set before the lookup so that it survives when "token" is absent: account "alice" gets
  // "alice-wrong", which can never equal the account's own token.
  f.wrongToken = token + "-wrong";
  if (auto st = getString(o, "token", f.wrongToken, where); !st) return std::move(st).error();
  // Only an explicit "token" can trigger this. A wrong_key fault with the account's real token
  // would not be a fault at all; for other kinds an equal token is let through.
  if (f.kind == FaultKind::WrongKey && f.wrongToken == token)
    return Errorf("accounts: {}: wrong_key needs a token other than the account's", where);

  // The bound of 16 also makes the narrowing to uint16_t lossless.
  auto length = getInt(o, "length", 16, 0, 16, where);
  if (!length) return std::move(length).error();
  f.length = static_cast<std::uint16_t>(*length);

  // One field serves two keys. For truncated_json, f.count comes from "extra", defaults to 1 and
  // may not be 0; for other kinds it comes from "count", defaults to 32 and may be 0. So
  // {"kind":"truncated_json","extra":5} gives a count of 5, and the same kind without "extra"
  // gives 1. The kind must be settled before this point.
  const std::int64_t defCount = f.kind == FaultKind::TruncatedJson ? 1 : 32;
  auto count = getInt(o, f.kind == FaultKind::TruncatedJson ? "extra" : "count", defCount,
                      f.kind == FaultKind::TruncatedJson ? 1 : 0, 4096, where);
  if (!count) return std::move(count).error();
  f.count = static_cast<std::size_t>(*count);

  auto delay = getInt(o, "delay_ms", 0, 0, 600000, where);
  if (!delay) return std::move(delay).error();
  f.delay = std::chrono::milliseconds(*delay);

  if (auto st = getString(o, "status", f.status, where); !st) return std::move(st).error();
  // Checked after the lookup so that it covers the status in effect, whether configured or
  // initial. The comparison is exact and applies to reject only.
  if (f.kind == FaultKind::Reject && f.status == "ok")
    return Errorf("accounts: {}: a rejection cannot have status \"ok\"", where);
  if (auto st = getString(o, "message", f.message, where); !st) return std::move(st).error();
  // The default is a JSON object cut off after a key's colon, so it does not parse as JSON. A
  // configured "text" replaces it whole, and it is set for every kind.
  f.text = R"({"status":"ok","username":)";
  if (auto st = getString(o, "text", f.text, where); !st) return std::move(st).error();
  return f;
}

// Same contract as getString: an absent key keeps the caller's value. Only JSON true and false are
// taken, so 0, 1 and "true" are errors.
common::Status getBool(const json::object& o, std::string_view key, bool& out,
                       std::string_view where) {
  const json::value* v = o.if_contains(key);
  if (!v) return {};
  if (!v->is_bool()) return Errorf("accounts: {}: {} must be true or false", where, key);
  out = v->get_bool();
  return {};
}

// Takes the value rather than the enclosing object, which leaves the absent case to the caller.
// One element that is not a string fails the whole list; an empty list is valid, and order and
// duplicates are kept.
common::Result<std::vector<std::string>> getStringList(const json::value& v, std::string_view key,
                                                       std::string_view where) {
  std::vector<std::string> out;
  if (!v.is_array()) return Errorf("accounts: {}: {} must be a list of strings", where, key);
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return Errorf("accounts: {}: {} must be a list of strings", where, key);
    out.emplace_back(e.get_string());
  }
  return out;
}

// A port: "node" (the UDP node's own port) or a number 0–65535.
common::Result<int> getPort(const json::value& v, std::string_view key, std::string_view where) {
  // kNodePort stands in for a port number in the returned int, so users of the result must test
  // for it. Any other string, "443" included, falls through to the error.
  if (v.is_string() && v.get_string() == "node") return kNodePort;
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 65535) return int(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= 65535) return int(v.get_uint64());
  return Errorf("accounts: {}: {} must be \"node\" or a port 0–65535", where, key);
}

// Maps a configured word to an enum through a table, with E and N deduced from that table. An
// absent key leaves out unchanged, and so does an error, since out is written only on a match.
template <typename E, std::size_t N>
common::Status getWord(const json::object& o, std::string_view key,
                       const std::array<std::pair<E, std::string_view>, N>& words, E& out,
                       std::string_view where) {
  std::string w;
  if (auto st = getString(o, key, w, where); !st) return st;
  // After getString, w is empty both for an absent key and for an explicit "". This test separates
  // them: the first keeps the default, the second goes on to the table and is refused as unknown.
  if (!o.contains(key)) return {};
  for (const auto& [k, name] : words) {
    if (name == w) {
      out = k;
      return {};
    }
  }
  return Errorf("accounts: {}: unknown {} \"{}\"", where, key, w);
}

// Word tables for getWord. Each word must be unique within its table, because the first match
// wins.
constexpr std::array<std::pair<SuperframeMode, std::string_view>, 3> kSuperframeModes{{
    {SuperframeMode::Auto, "auto"}, {SuperframeMode::Always, "always"}, {SuperframeMode::Never, "never"}}};
constexpr std::array<std::pair<FragmentOrder, std::string_view>, 4> kFragmentOrders{{
    {FragmentOrder::InOrder, "in_order"},
    {FragmentOrder::Reversed, "reversed"},
    {FragmentOrder::Duplicated, "duplicated"},
    {FragmentOrder::ReversedDuplicated, "reversed_duplicated"},
}};

constexpr std::array<std::pair<StreamWrites, std::string_view>, 2> kStreamWrites{{
    {StreamWrites::Coalesced, "coalesced"}, {StreamWrites::Split, "split"}}};

// Absent batch, superframe and stream_writes keep the initial values of ReplySettings, while the
// two sizes are assigned in any case. An empty object therefore yields superframeAbove 1472 and
// fragmentSize 1200.
common::Result<ReplySettings> parseReplies(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: replies must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"batch", "superframe", "superframe_above", "fragment_size", "stream_writes"}, where);
      !st)
    return std::move(st).error();
  ReplySettings r;
  if (auto st = getBool(o, "batch", r.batch, where); !st) return std::move(st).error();
  if (auto st = getWord(o, "superframe", kSuperframeModes, r.superframe, where); !st)
    return std::move(st).error();
  auto above = getInt(o, "superframe_above", 1472, 28, 65507, where);
  if (!above) return std::move(above).error();
  r.superframeAbove = std::size_t(*above);
  auto size = getInt(o, "fragment_size", 1200, 1, 65000, where);
  if (!size) return std::move(size).error();
  r.fragmentSize = std::size_t(*size);
  if (auto st = getWord(o, "stream_writes", kStreamWrites, r.streamWrites, where); !st)
    return std::move(st).error();
  return r;
}

// Numeric fields are assigned even when their keys are absent; only killAll relies on its initial
// value in LaneFaults.
common::Result<LaneFaults> parseLaneFaults(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: lanes must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"max", "after", "kill", "kill_all", "refuse_ms"}, where); !st)
    return std::move(st).error();
  LaneFaults l;
  // kMaxLanes is both default and upper bound, so this key can only lower the limit, down to 1.
  auto max = getInt(o, "max", kMaxLanes, 1, kMaxLanes, where);
  if (!max) return std::move(max).error();
  l.max = int(*max);
  auto after = getInt(o, "after", 0, 0, 1 << 30, where);
  if (!after) return std::move(after).error();
  l.after = std::uint64_t(*after);
  // The range ends at kMaxLanes - 1, as for an index counted from zero. An absent key gives 0, the
  // same as writing 0.
  auto kill = getInt(o, "kill", 0, 0, kMaxLanes - 1, where);
  if (!kill) return std::move(kill).error();
  l.kill = int(*kill);
  if (auto st = getBool(o, "kill_all", l.killAll, where); !st) return std::move(st).error();
  auto refuse = getInt(o, "refuse_ms", 0, 0, 600000, where);
  if (!refuse) return std::move(refuse).error();
  l.refuse = std::chrono::milliseconds(*refuse);
  return l;
}

common::Result<StallFault> parseStallFault(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: stall must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"after", "lane", "hold_ms"}, where); !st) return std::move(st).error();
  StallFault s;
  auto after = getInt(o, "after", 1, 1, 1 << 30, where);
  if (!after) return std::move(after).error();
  s.after = std::uint64_t(*after);
  auto lane = getInt(o, "lane", 0, 0, kMaxLanes - 1, where);
  if (!lane) return std::move(lane).error();
  s.lane = int(*lane);
  auto hold = getInt(o, "hold_ms", 120000, 0, 600000, where);
  if (!hold) return std::move(hold).error();
  s.hold = std::chrono::milliseconds(*hold);
  return s;
}

common::Result<DataFaults> parseDataFaults(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: faults must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"silent_pings", "garbage", "replayed", "foreign", "flood", "malformed", "ipv6_probes",
                             "fragments", "lanes", "stall"},
                         where);
      !st)
    return std::move(st).error();
  DataFaults f;
  if (auto st = getBool(o, "silent_pings", f.silentPings, where); !st) return std::move(st).error();
  for (auto [key, out] : {std::pair<std::string_view, int*>{"garbage", &f.garbage},
                          {"replayed", &f.replayed}, {"foreign", &f.foreign}, {"flood", &f.flood},
                          {"malformed", &f.malformed}, {"ipv6_probes", &f.ipv6Probes}}) {
    auto n = getInt(o, key, 0, 0, 64, where);
    if (!n) return std::move(n).error();
    *out = int(*n);
  }
  if (auto st = getWord(o, "fragments", kFragmentOrders, f.fragments, where); !st)
    return std::move(st).error();
  if (const json::value* l = o.if_contains("lanes")) {
    auto lanes = parseLaneFaults(*l, where);
    if (!lanes) return std::move(lanes).error();
    f.lanes = *lanes;
  }
  if (const json::value* st = o.if_contains("stall")) {
    auto stall = parseStallFault(*st, where);
    if (!stall) return std::move(stall).error();
    f.stall = *stall;
  }
  return f;
}

common::Result<HttpsSettings> parseHttps(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: https must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"downlink", "silent_acks", "ack_body", "ack_close", "ack_delay_ms", "foreign"}, where);
      !st)
    return std::move(st).error();
  HttpsSettings h;
  // Preset so that an absent key means chunked. An explicit empty string replaces it and is then
  // refused by the check below.
  std::string downlink = "chunked";
  if (auto st = getString(o, "downlink", downlink, where); !st) return std::move(st).error();
  if (downlink != "chunked" && downlink != "close")
    return Errorf("accounts: {}: downlink must be \"chunked\" or \"close\"", where);
  h.chunked = downlink == "chunked";
  for (auto [key, out] : {std::pair<std::string_view, bool*>{"silent_acks", &h.silentAcks},
                          {"ack_body", &h.ackBody}, {"ack_close", &h.ackClose}}) {
    if (auto st = getBool(o, key, *out, where); !st) return std::move(st).error();
  }
  auto delay = getInt(o, "ack_delay_ms", 0, 0, 600000, where);
  if (!delay) return std::move(delay).error();
  h.ackDelay = std::chrono::milliseconds(*delay);
  auto foreign = getInt(o, "foreign", 0, 0, 64, where);
  if (!foreign) return std::move(foreign).error();
  h.foreign = int(*foreign);
  return h;
}

// Fills OpenSettings in three ways: plain values are read here, nested replies, faults and https
// go to their own parsers, and server_caps, nodes, routing and override are kept as serialized
// JSON text. The first error ends the parse and the partly filled settings are dropped.
common::Result<OpenSettings> parseOpen(const json::value& v, const std::string& where) {
  if (!v.is_object()) return Errorf("accounts: {}: open must be an object", where);
  const auto& o = v.get_object();
  if (auto st = onlyKeys(o, {"status", "message", "transport", "transport_for", "cipher", "data_port",
                             "udp_port", "tunnel_ip", "tunnel_mtu", "data_conn_count", "data_features",
                             "ipv6", "server_caps", "nodes", "routing", "session_id", "session_key",
                             "replies", "faults", "https", "override"},
                         where);
      !st)
    return std::move(st).error();
  OpenSettings s;
  // Only the type is checked. The content, such as the form of tunnel_ip or the word in transport,
  // is stored as given.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"status", &s.status},
                          {"message", &s.message}, {"transport", &s.transport}, {"cipher", &s.cipher},
                          {"tunnel_ip", &s.tunnelIP}}) {
    if (auto st = getString(o, key, *out, where); !st) return std::move(st).error();
  }
  // Kept as a sequence of pairs in the object's order; neither the keys nor the transport words
  // are compared with a known set.
  if (const json::value* t = o.if_contains("transport_for")) {
    if (!t->is_object()) return Errorf("accounts: {}: transport_for must be an object", where);
    for (const auto& m : t->get_object()) {
      if (!m.value().is_string()) return Errorf("accounts: {}: transport_for must map to strings", where);
      s.transportFor.emplace_back(std::string(m.key()), std::string(m.value().get_string()));
    }
  }
  // Ports are assigned only when their key is present, so an explicit 0 can differ from leaving
  // the key out, depending on the field's initial value.
  if (const json::value* p = o.if_contains("data_port")) {
    auto port = getPort(*p, "data_port", where);
    if (!port) return std::move(port).error();
    s.dataPort = *port;
  }
  if (const json::value* p = o.if_contains("udp_port")) {
    auto port = getPort(*p, "udp_port", where);
    if (!port) return std::move(port).error();
    s.udpPort = *port;
  }
  auto mtu = getInt(o, "tunnel_mtu", 0, 0, 65535, where);
  if (!mtu) return std::move(mtu).error();
  s.tunnelMTU = int(*mtu);
  auto conns = getInt(o, "data_conn_count", 0, 0, 64, where);
  if (!conns) return std::move(conns).error();
  s.dataConnCount = int(*conns);
  if (const json::value* f = o.if_contains("data_features")) {
    auto list = getStringList(*f, "data_features", where);
    if (!list) return std::move(list).error();
    s.dataFeatures = std::move(*list);
  }
  if (const json::value* i = o.if_contains("ipv6")) {
    if (!i->is_object()) return Errorf("accounts: {}: ipv6 must be an object", where);
    const auto& io = i->get_object();
    if (auto st = onlyKeys(io, {"enabled", "address", "prefix_length", "unasked"}, where); !st)
      return std::move(st).error();
    // The mere presence of the object turns IPv6 on, so this must come before "enabled" is read:
    // {} gives true, {"enabled":false} gives false. The address and prefix are recorded either
    // way.
    s.ipv6Enabled = true;
    if (auto st = getBool(io, "enabled", s.ipv6Enabled, where); !st) return std::move(st).error();
    if (auto st = getString(io, "address", s.tunnelIPv6, where); !st) return std::move(st).error();
    auto prefix = getInt(io, "prefix_length", 128, 0, 128, where);
    if (!prefix) return std::move(prefix).error();
    s.ipv6PrefixLength = int(*prefix);
    if (auto st = getBool(io, "unasked", s.ipv6Unasked, where); !st) return std::move(st).error();
  }
  if (const json::value* c = o.if_contains("server_caps")) {
    // The list is parsed only to prove that it holds nothing but strings. The parsed copy is
    // discarded, and the original value is stored as JSON text.
    auto list = getStringList(*c, "server_caps", where);
    if (!list) return std::move(list).error();
    s.serverCapsJson = json::serialize(*c);
  }
  if (const json::value* n = o.if_contains("nodes")) {
    if (!n->is_array()) return Errorf("accounts: {}: nodes must be a list", where);
    // Only the outer array is checked; the elements may be of any JSON type and pass through as
    // they are.
    s.nodesJson = json::serialize(*n);
  }
  if (const json::value* r = o.if_contains("routing")) {
    if (!r->is_object()) return Errorf("accounts: {}: routing must be an object", where);
    s.routingJson = json::serialize(*r);
  }
  for (auto [key, out] : {std::pair<std::string_view, std::optional<std::string>*>{"session_id", &s.sessionID},
                          {"session_key", &s.sessionKey}}) {
    // getString cannot report absence, so it is tested first. An absent key leaves the optional as
    // it was, while "" stores an engaged but empty string, which keeps the two cases apart.
    if (!o.contains(key)) continue;
    std::string text;
    if (auto st = getString(o, key, text, where); !st) return std::move(st).error();
    *out = std::move(text);
  }
  if (const json::value* over = o.if_contains("override")) {
    if (!over->is_object()) return Errorf("accounts: {}: override must be an object", where);
    // Keys inside override are not compared with any list, so a misspelt one raises no error here.
    s.overrideJson = json::serialize(*over);
  }
  // As with the two sections after it, an absent key leaves the initial values of the settings
  // type, while an empty object takes the parser's defaults.
  if (const json::value* r = o.if_contains("replies")) {
    auto replies = parseReplies(*r, where);
    if (!replies) return std::move(replies).error();
    s.replies = *replies;
  }
  if (const json::value* f = o.if_contains("faults")) {
    auto faults = parseDataFaults(*f, where);
    if (!faults) return std::move(faults).error();
    s.faults = *faults;
  }
  if (const json::value* h = o.if_contains("https")) {
    auto https = parseHttps(*h, where);
    if (!https) return std::move(https).error();
    s.https = *https;
  }
  return s;
}

}  // namespace

// The returned view points at a string literal and stays valid for the whole run. A kind without a
// table entry gives an empty view, not an error.
std::string_view faultName(FaultKind kind) {
  for (const auto& [k, name] : kFaultNames) {
    if (k == kind) return name;
  }
  return "";
}

// All or nothing: the first bad entry fails the whole document, and no partial Accounts is
// returned. An empty list is valid. Keys beside "accounts" at the top level are ignored, although
// unknown keys inside an entry are errors.
common::Result<Accounts> Accounts::parse(std::string_view text) {
  auto doc = common::parseJSON(text);
  if (!doc) return common::Wrap(std::move(doc).error(), "accounts: {}");
  if (!doc->is_object()) return Error("accounts: the document must be an object");
  const json::value* list = doc->get_object().if_contains("accounts");
  if (!list || !list->is_array()) return Error("accounts: \"accounts\" must be a list");

  Accounts out;
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    const auto& entry = list->get_array()[i];
    // Until the token is known, errors name the entry by its position, counted from zero; after
    // that, where is rewritten to quote the token.
    std::string where = fmt::format("account {}", i);
    if (!entry.is_object()) return Errorf("accounts: {}: must be an object", where);
    const auto& o = entry.get_object();
    if (auto st = onlyKeys(o, {"token", "profile", "fault", "open"}, where); !st) return std::move(st).error();

    Account a;
    if (auto st = getString(o, "token", a.token, where); !st) return std::move(st).error();
    if (a.token.empty()) return Errorf("accounts: {}: token missing", where);
    // Must run before the account is added, or it would find itself. It compares with every
    // earlier entry, so the cost grows with the square of the list, and find can rely on tokens
    // being unique.
    if (out.find(a.token)) return Errorf("accounts: {}: token \"{}\" appears twice", where, a.token);
    where = fmt::format("account \"{}\"", a.token);

    if (const json::value* p = o.if_contains("profile")) {
      if (!p->is_object()) return Errorf("accounts: {}: profile must be an object", where);
      a.profileJson = json::serialize(*p);
    }
    if (const json::value* f = o.if_contains("fault")) {
      // Needs the validated token, since the default wrong token is built from it.
      auto fault = parseFault(*f, a.token, where);
      if (!fault) return std::move(fault).error();
      a.fault = std::move(*fault);
    }
    if (const json::value* op = o.if_contains("open")) {
      auto open = parseOpen(*op, where);
      if (!open) return std::move(open).error();
      a.open = std::move(*open);
    }
    out.add(std::move(a));
  }
  return out;
}

common::Result<Accounts> Accounts::load(const std::filesystem::path& path) {
  // Binary mode hands the bytes to parse without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("accounts: cannot open {}", path.string());
  std::ostringstream text;
  // For an empty file this insertion sets the fail bit on text, but str() still returns an empty
  // string, which goes to parse like any other input.
  text << in.rdbuf();
  return parse(text.str());
}

// Exact, linear search. The pointer refers to an element of list_, so it must not outlive this
// object; nullptr means no such account.
const Account* Accounts::find(std::string_view token) const {
  for (const auto& a : list_) {
    if (a.token == token) return &a;
  }
  return nullptr;
}

// Returns copies in list order, independent of this object's lifetime.
std::vector<std::string> Accounts::tokens() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& a : list_) out.push_back(a.token);
  return out;
}

}  // namespace testnode
