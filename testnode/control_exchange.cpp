// testnode/control_exchange.cpp
#include "testnode/control_exchange.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/async.h"
#include "common/json.h"
#include "common/random.h"
#include "common/text.h"
#include "testnode/data_sessions.h"

namespace testnode {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Serves one control request per call and builds its answer. serveControlExchange reads the frame,
// finds the account whose token opens it, and hands the decrypted request to answerControl, which
// first forms the normal body and then lets the account's fault reshape it before sealing. An
// "open" request also builds a session and offers it to the data node. ControlJournal keeps the
// served requests, the count of unopened ones and per-token fault overrides behind one mutex, and
// an override takes precedence over the account's configured fault.
constexpr std::size_t kHeaderSize = 34;
// How long a connection may sit before the client's frame has arrived.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::string errorBody(std::string_view message) {
  json::object o;
  o["status"] = "error";
  o["message"] = message;
  return json::serialize(o);
}

// "status":"ok" first, then the account's profile members in their configured order.
std::string profileBody(const Account& account) {
  json::error_code ec;
  json::value profile = json::parse(account.profileJson, ec);
  json::object out;
  if (ec || !profile.is_object()) return errorBody("profile misconfigured");
  // A profile with its own "status" keeps it here, whereas openBody drops that member and answers
  // "ok".
  if (!profile.get_object().contains("status")) out["status"] = "ok";
  for (const auto& m : profile.get_object()) out[m.key()] = m.value();
  return json::serialize(out);
}

// A missing member and one of another type both come back as an empty string, so callers cannot
// tell them apart.
std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool wordIn(const std::vector<std::string>& list, std::string_view word) {
  for (const auto& w : list) {
    // Only the list entries are trimmed and lowered; word is compared as given, so callers must
    // pass it in lower case.
    if (common::toLower(common::trimSpace(w)) == word) return true;
  }
  return false;
}

std::vector<std::string> stringList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::uint32_t> parseHex32(std::string_view t) {
  // Eight hex digits fill 32 bits exactly, so the shift below cannot lose a digit. "1a" gives 1,
  // then 1 * 16 + 10 = 26.
  if (t.empty() || t.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | std::uint32_t(d);
  }
  return v;
}

// The "open" answer: a fresh session id and key, registered with the data node, and the
// account's session settings after its profile members.
std::string openBody(const Account& account, const json::object& req, const DataNodes& nodes,
                     std::string& outcome) {
  DataSessions* node = nodes.sessions;
  if (!account.open) {
    outcome = "error: open not enabled";
    return errorBody("open is not enabled for this account");
  }
  const OpenSettings& o = *account.open;
  // A configured rejection returns before any id is drawn, so nothing reaches the data node.
  if (o.status != "ok") {
    json::object r;
    r["status"] = o.status;
    if (!o.message.empty()) r["message"] = o.message;
    outcome = fmt::format("rejected ({})", o.status);
    return json::serialize(r);
  }

  const auto asked = stringList(req, "data_features");
  const std::string preference = stringMember(req, "transport_preference");
  std::string transport = o.transport;
  // There is no break, so the last entry matching the preference wins. The match is exact, without
  // trimming or lowering.
  for (const auto& [pref, word] : o.transportFor) {
    if (pref == preference) transport = word;
  }
  const bool ipv6 = o.ipv6Enabled && (wordIn(asked, "ipv6_tunnel_v1") || o.ipv6Unasked);
  json::array features;
  // A configured list is sent even when it is empty; only an unset one falls back to echoing the
  // client's features.
  if (o.dataFeatures) {
    for (const auto& f : *o.dataFeatures) features.emplace_back(f);
  } else {
    for (const auto& f : asked) {
      const std::string w = common::toLower(common::trimSpace(f));
      if (w == "ipv4_reply_batch_v1" || w == "udp_superframe_v1" || w == "multi_conn_v1" ||
          w == "https_uplink_pipeline_v1" || (w == "ipv6_tunnel_v1" && ipv6)) {
        // The client's own spelling is echoed, not the normalised word used for the comparison.
        features.emplace_back(f);
      }
    }
  }

  DataSession ds;
  ds.token = account.token;
  std::array<std::uint8_t, 4> idBytes{};
  for (int tries = 0; tries < 16; ++tries) {
    (void)common::randomFill(idBytes);
    ds.id = (std::uint32_t(idBytes[0]) << 24) | (std::uint32_t(idBytes[1]) << 16) |
            (std::uint32_t(idBytes[2]) << 8) | idBytes[3];
    // Zero and ids the node already holds are drawn again. After 16 tries the last draw stands,
    // and addSession has the final say.
    if (ds.id != 0 && !(node && node->hasSession(ds.id))) break;
  }
  (void)common::randomFill(ds.key);
  std::string idText = fmt::format("{:08x}", ds.id);
  std::string keyText = common::base64Encode(ds.key);
  // Once false, the answer is still built and sent but the session is not added to the data node.
  // This lets tests send ids and keys that no session could have.
  bool registrable = true;
  if (o.sessionID) {
    idText = *o.sessionID;
    auto v = parseHex32(idText);
    registrable = registrable && v.has_value();
    // The answer carries the configured text either way; ds.id changes only when that text is
    // valid hex.
    if (v) ds.id = *v;
  }
  if (o.sessionKey) {
    keyText = *o.sessionKey;
    auto k = common::base64Decode(keyText);
    registrable = registrable && k && k->size() == 32;
    // The size check comes first because ds.key takes exactly 32 bytes. An id that failed to parse
    // also skips the copy.
    if (registrable) std::copy(k->begin(), k->end(), ds.key.begin());
  }
  // Any other cipher word leaves the flag false, while the answer repeats the word as configured.
  ds.aes128 = common::toLower(common::trimSpace(o.cipher)) == "aes-128-gcm";
  boost::system::error_code ec;
  // The client takes an IPv4-mapped address as the IPv4 address it maps.
  const auto addr = boost::asio::ip::make_address(o.tunnelIP, ec);
  if (!ec && addr.is_v4()) {
    ds.tunnelIPv4 = addr.to_v4().to_bytes();
  } else if (!ec && addr.to_v6().is_v4_mapped()) {
    ds.tunnelIPv4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_bytes();
  } else {
    registrable = false;
  }
  if (ipv6) {
    const auto v6 = boost::asio::ip::make_address_v6(o.tunnelIPv6, ec);
    // Unlike the IPv4 address, one that does not parse here leaves registrable alone, and the
    // answer still carries the text.
    if (!ec) ds.tunnelIPv6 = v6.to_bytes();
  }
  // These flags follow what the client announced, not the feature list sent back, so a configured
  // dataFeatures does not alter how the session replies.
  ds.replyBatches = wordIn(asked, "ipv4_reply_batch_v1");
  ds.superframes = wordIn(asked, "udp_superframe_v1");
  ds.replies = o.replies;
  ds.faults = o.faults;
  ds.https = o.https;
  // portFor compares exact lower-case words, so the word is normalised for the lookup only; the
  // answer sends it as configured.
  const int nodePort = nodes.portFor(common::toLower(common::trimSpace(transport)));
  const int dataPort = o.dataPort == kNodePort ? nodePort : o.dataPort;

  json::error_code jec;
  json::value profile = json::parse(account.profileJson, jec);
  json::object out;
  out["status"] = "ok";
  if (!jec && profile.is_object()) {
    for (const auto& m : profile.get_object()) {
      // Profile members go in first, so a session member of the same name set further down
      // replaces the profile's value.
      if (m.key() != "status") out[m.key()] = m.value();
    }
  }
  if (o.udpPort) out["udp_port"] = *o.udpPort == kNodePort ? int(nodes.udpPort) : *o.udpPort;
  out["data_port"] = dataPort;
  if (o.dataConnCount > 0) out["data_conn_count"] = o.dataConnCount;
  out["data_features"] = std::move(features);
  out["transport"] = transport;
  out["cipher"] = o.cipher;
  // This parse overload throws on invalid text, as do those for nodes, routing and the override,
  // so these settings must hold valid JSON.
  if (!o.serverCapsJson.empty()) out["server_caps"] = json::parse(o.serverCapsJson);
  out["session_id"] = idText;
  out["session_key"] = keyText;
  if (!o.tunnelIP.empty()) out["tunnel_ip"] = o.tunnelIP;
  if (o.tunnelMTU > 0) out["tunnel_mtu"] = o.tunnelMTU;
  if (ipv6) {
    out["ipv6_enabled"] = true;
    out["tunnel_ipv6"] = o.tunnelIPv6;
    out["tunnel_ipv6_prefix_length"] = o.ipv6PrefixLength;
  }
  if (!o.nodesJson.empty()) out["nodes"] = json::parse(o.nodesJson);
  if (!o.routingJson.empty()) out["routing"] = json::parse(o.routingJson);
  if (!o.overrideJson.empty()) {
    const json::value over = json::parse(o.overrideJson);
    // Written last, so these values win over everything above. They change only the answer: ds
    // keeps the values built earlier, and that is what gets registered.
    for (const auto& m : over.get_object()) out[m.key()] = m.value();
  }

  // The branches differ in the journal text alone; the client gets the same answer whether or not
  // registration succeeds.
  if (!node) {
    outcome = fmt::format("ok, session {} (no data node)", idText);
  } else if (!registrable) {
    outcome = fmt::format("ok, session {} not registered", idText);
  } else if (auto st = node->addSession(ds); !st) {
    outcome = fmt::format("ok, session {}: {}", idText, st.error().message());
  } else {
    outcome = fmt::format("ok, session {}, transport {}, data port {}", idText, transport, dataPort);
  }
  return json::serialize(out);
}

Bytes randomPad(std::size_t n) {
  auto b = common::randomBytes(n);
  // If random bytes cannot be had, a fixed fill keeps the requested length, which is what the
  // trailing bytes fault depends on.
  return b ? std::move(*b) : Bytes(n, 0xA5);
}

}  // namespace

std::uint16_t DataNodes::portFor(std::string_view transport) const {
  if (transport == "tcp" || transport == "https") return tcpPort;
  // A zero port counts as absent here: with wsPort 0 and tcpPort 8443 the result is 8443, and with
  // both zero it is udpPort. For "tcp" and "https" there is no such fallback.
  if (transport == "ws") return wsPort ? wsPort : tcpPort ? tcpPort : udpPort;
  if (transport == "quic" && quicPort) return quicPort;
  return udpPort;
}

// Runs the request in full before looking at the fault, so an "open" that ends in Reject or Close
// may still have registered a session. The first switch changes the body, the delay or whether to
// answer at all; the second decides how the body is sealed.
ControlAnswer answerControl(const Account& account, const OpenedRequest& req, const DataNodes& nodes) {
  ControlAnswer a;
  std::string body;
  json::error_code ec;
  const json::value doc = json::parse(req.json, ec);
  if (ec || !doc.is_object()) {
    body = errorBody("bad request");
    a.outcome = "error: bad request";
  } else {
    const auto& o = doc.get_object();
    a.action = stringMember(o, "action");
    // The token that opened the frame must be repeated inside the JSON; a missing member reads as
    // empty and fails against a non-empty token.
    if (stringMember(o, "secret_key") != account.token) {
      body = errorBody("secret_key does not match the key of the frame");
      a.outcome = "error: secret_key mismatch";
    } else if (a.action == "profile") {
      body = profileBody(account);
      a.outcome = "ok";
    } else if (a.action == "open") {
      body = openBody(account, o, nodes, a.outcome);
    } else {
      body = errorBody(fmt::format("unknown action \"{}\"", a.action));
      a.outcome = "error: unknown action";
    }
  }

  const Fault& f = account.fault;
  // The fault replaces the outcome of the normal handling in the journal line, even when that
  // handling had failed.
  if (f.kind != FaultKind::None) a.outcome = fmt::format("fault {}", faultName(f.kind));
  switch (f.kind) {
    case FaultKind::Close:
      a.close = true;
      // Returns before sealing, so frame stays empty and the caller must check close before
      // writing.
      return a;
    case FaultKind::Reject: {
      json::object o;
      o["status"] = f.status;
      if (!f.message.empty()) o["message"] = f.message;
      body = json::serialize(o);
      break;
    }
    case FaultKind::BadJson:
      body = f.text;
      break;
    case FaultKind::Slow:
      a.delay = f.delay;
      break;
    default:
      break;
  }

  switch (f.kind) {
    case FaultKind::WrongKey:
      a.frame = sealResponse(f.wrongToken, body);
      break;
    case FaultKind::BadLength:
      a.frame = sealResponse(account.token, body, {}, f.length);
      break;
    case FaultKind::TrailingBytes: {
      const Bytes pad = randomPad(f.count);
      a.frame = sealResponse(account.token, body,
                             std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size()));
      break;
    }
    case FaultKind::ShortPlaintext:
      // One byte cannot hold the two-byte JSON length, so the frame decrypts but its plaintext
      // cannot be read.
      a.frame = sealRawResponse(account.token, Bytes{0x00});
      break;
    case FaultKind::TruncatedJson: {
      // With a 40-byte body and a count of 32 the prefix claims 72 bytes while 40 follow. The raw
      // seal is needed because sealResponse would write the true length.
      const std::size_t m = body.size() + f.count;
      Bytes plain(2 + body.size());
      plain[0] = static_cast<std::uint8_t>(m >> 8);
      plain[1] = static_cast<std::uint8_t>(m & 0xFF);
      std::copy(body.begin(), body.end(), plain.begin() + 2);
      a.frame = sealRawResponse(account.token, plain);
      break;
    }
    // The HTTPS-only kinds land here too and get an ordinary frame; the caller learns of them from
    // the kind serveControlExchange returns.
    default:
      a.frame = sealResponse(account.token, body);
      break;
  }
  return a;
}

void ControlJournal::served(ServedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void ControlJournal::unopened() {
  std::lock_guard lock(mu_);
  ++unopened_;
}

void ControlJournal::log(std::string_view line) const {
  if (log_) log_(line);
}

std::vector<ServedRequest> ControlJournal::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can go through it while other exchanges are
  // still being recorded.
  return requests_;
}

std::size_t ControlJournal::unopenedCount() const {
  std::lock_guard lock(mu_);
  return unopened_;
}

void ControlJournal::setFault(const std::string& token, const Fault& fault) {
  std::lock_guard lock(mu_);
  // An override of kind None is still an override: it silences the account's own fault until
  // clearFault removes it.
  faults_[token] = fault;
}

void ControlJournal::clearFault(const std::string& token) {
  std::lock_guard lock(mu_);
  faults_.erase(token);
}

std::optional<Fault> ControlJournal::faultFor(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = faults_.find(token);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> serveControl(ByteStream& stream, const Accounts& accounts,
                                   ControlJournal& journal, const DataNodes& nodes) {
  co_await serveControlExchange(stream, accounts, journal, nodes);
}

asio::awaitable<FaultKind> serveControlExchange(ByteStream& stream, const Accounts& accounts,
                                                ControlJournal& journal, const DataNodes& nodes) {
  const std::string who = fmt::format("control {} {}", stream.carrier(), stream.remote());
  // Set once for the header and the ciphertext together, so a peer sending slowly gets no extra
  // time for the second read. With no delay it also covers the write.
  stream.setDeadline(common::Clock::now() + kIdleTimeout);

  std::array<std::uint8_t, kHeaderSize> head{};
  if (auto st = co_await stream.readExactly(head); !st) {
    journal.log(fmt::format("{}: read request: {}", who, st.error().message()));
    co_return FaultKind::None;
  }
  // The header is the 32-byte salt and a big-endian length: bytes 01 2C announce 300 bytes of
  // ciphertext.
  const std::size_t n = (std::size_t(head[32]) << 8) | head[33];
  Bytes ciphertext(n);
  if (auto st = co_await stream.readExactly(ciphertext); !st) {
    journal.log(fmt::format("{}: read request: {}", who, st.error().message()));
    co_return FaultKind::None;
  }

  const auto opened = openRequest(accounts.tokens(), head.data(), ciphertext);
  if (!opened) {
    journal.unopened();
    journal.log(fmt::format("{}: no account opens the request ({} bytes); closing", who, n));
    co_return FaultKind::None;
  }
  // The dereference relies on the token having come from accounts.tokens() just above. The account
  // is copied so that an override affects this exchange and not the shared list.
  Account account = *accounts.find(opened->token);
  if (auto f = journal.faultFor(opened->token)) account.fault = *f;
  ControlAnswer answer = answerControl(account, *opened, nodes);
  // Recorded before the delay and the write, so a request shows up in the journal even when it is
  // closed unanswered or the write fails.
  journal.served(ServedRequest{opened->token, answer.action, opened->json, opened->timestamp,
                               opened->paddingLength, stream.carrier(), stream.remote()});
  journal.log(fmt::format("{}: token {} action {}: {}", who, common::jsonQuote(opened->token),
                          common::jsonQuote(answer.action), answer.outcome));
  if (answer.close) co_return account.fault.kind;

  if (answer.delay.count() > 0) {
    // The wait would otherwise eat into the first deadline: a 35-second delay would outlast its 30
    // seconds, so the new one falls 65 seconds from now.
    stream.setDeadline(common::Clock::now() + answer.delay + kIdleTimeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(answer.delay);
    boost::system::error_code ignored;
    // The error is redirected so that a cancelled wait does not throw; the answer is then written
    // early.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (auto st = co_await stream.write(answer.frame); !st) {
    journal.log(fmt::format("{}: write response: {}", who, st.error().message()));
  }
  // The kind is returned even after a failed write. The early exits above return None, since no
  // account was identified there.
  co_return account.fault.kind;
}

}  // namespace testnode
