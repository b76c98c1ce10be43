// src/zr/session_open.cpp
#include "zr/session_open.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "common/async.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "zr/control_channel.h"
#include "zr/hijacked_ranges.h"
#include "zr/https_split.h"
#include "zr/quic_carrier.h"
#include "zr/routing_policy.h"
#include "zr/stream_carrier.h"
#include "zr/udp_carrier.h"

namespace zr {

namespace asio = boost::asio;
using namespace std::chrono;
using common::Error;

namespace {

// Opens a data session: a control exchange with the node yields the key, addresses and transport,
// a carrier is connected for that transport, and a ping proves that data flows. Errors from
// connecting or probing are marked as data-open errors, and that mark alone lets the automatic
// mode go on to another transport; a rejected or malformed control answer ends the search. Each
// attempt runs the whole sequence anew, with its own session and key. A session is returned only
// with its carrier set and its IPv6 settings in place.
constexpr std::array<std::string_view, 3> kFallbackOrder{"quic", "udp", "tcp"};

// An empty name counts as known, so a node that names no transport is not rejected for it.
bool isKnownTransport(std::string_view t) {
  return t.empty() || t == "ws" || t == "tcp" || t == "udp" || t == "quic" || t == "https";
}

std::string ms(steady_clock::duration d) { return common::formatDuration(round<milliseconds>(d)); }

// Reads bare hexadecimal and requires all of the text to be used: "1f" gives 31, while "0x1f"
// stops at the x and is a syntax error. Nine digits such as "100000000" exceed 32 bits and are
// reported as out of range.
common::Result<std::uint32_t> parseSessionID(std::string_view text) {
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return common::Errorf("invalid session id: parsing {}: invalid syntax", common::quote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return common::Errorf("invalid session id: parsing {}: value out of range", common::quote(text));
  }
  return v;
}

std::optional<std::array<std::uint8_t, 4>> parseTunnelIP(std::string_view text) {
  const auto addr = common::parseIP(text);
  if (!addr) return std::nullopt;
  const auto v4 = common::ipv4Of(*addr);
  if (!v4) return std::nullopt;
  return v4->to_bytes();
}

}  // namespace

// The mark survives further wrapping and is what openWithFallback tests. An error returned without
// it stops the automatic search.
Error dataOpenError(Error err) { return Error::marking(ErrDataOpen, std::move(err)); }
bool isDataOpenError(const Error& err) { return common::Is(err, ErrDataOpen); }

// Holds "https" to an exact match in both directions: asking for it accepts nothing else, and a
// node may not choose it unasked. Among the other known transports a mismatch is allowed, so a
// "tcp" preference with a "udp" answer passes.
common::Status validateOpenTransport(std::string_view preference, std::string_view nodeTransport) {
  const bool known = isKnownTransport(nodeTransport);
  if (preference == "https") {
    if (nodeTransport == "https") return {};
    if (known) {
      return common::Errorf("{}: Split control selected {} transport", "split-unavailable",
                            common::quote(nodeTransport));
    }
    return common::Errorf("{}: unsupported control transport {}", "split-unavailable",
                          common::quote(nodeTransport));
  }
  if (nodeTransport == "https") {
    return common::Errorf("{}: Split transport requires an explicit choice", "split-unavailable");
  }
  if (known) return {};
  return common::Errorf("unsupported control transport {}", common::quote(nodeTransport));
}

// Both the count and the feature are needed for more than one connection. A count of 12 is capped
// to 8, and 0 or a missing feature gives 1.
int negotiatedDataConnCount(const ControlResponse& resp) {
  if (resp.DataConnCount > 1 && containsFeature(resp.DataFeatures, "multi_conn_v1")) {
    return static_cast<int>(std::min<std::int64_t>(resp.DataConnCount, 8));
  }
  return 1;
}

// Takes 64-bit values so that the check comes before the narrowing casts in openWithPreference. An
// MTU of 0 passes and later stands for the default.
common::Status validateDataPath(std::int64_t dataPort, std::int64_t tunnelMTU) {
  if (dataPort < 1 || dataPort > 65535) {
    return common::Errorf("server returned data port {} outside 1-65535", dataPort);
  }
  if (tunnelMTU != 0 && (tunnelMTU < kMinTunnelMTU || tunnelMTU > kMaxTunnelMTU)) {
    return common::Errorf("server returned tunnel MTU {} outside {}-{}", tunnelMTU, kMinTunnelMTU,
                          kMaxTunnelMTU);
  }
  return {};
}

// The features announced depend on the configuration and the preference. IPv6 is offered only when
// the client can use it, and the HTTPS entries only when that transport was asked for.
ControlRequest buildOpenRequest(const Config& cfg, std::string_view preference) {
  ControlRequest req;
  req.ProtocolVersion = 2;
  req.Action = "open";
  req.SecretKey = cfg.Secret;
  req.NodeID = cfg.NodeID;
  req.DeviceID = cfg.DeviceID;
  req.ClientVersion = cfg.ClientVersion;
  req.TransportPreference = std::string(preference);
  req.DataFeatures = {"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"};
  if (cfg.IPv6Capable) req.DataFeatures.push_back("ipv6_tunnel_v1");
  if (preference == "https") req.DataFeatures.push_back("https_uplink_pipeline_v1");
  req.ClientCaps = kBaseClientCaps;
  if (preference == "https") req.ClientCaps.push_back("https_split_v1");
  return req;
}

Task<OpenAttempt> openWithPreference(std::string preference, Config cfg) {
  OpenAttempt out;
  // "https" exchanges over the HTTPS Split carrier, which also pins the pipe's endpoint.
  std::optional<httpsSplitEndpoint> splitEndpoint;
  common::Result<ControlResponse> exchanged = Error("no exchange");
  if (preference == "https") {
    auto split = co_await httpsSplitControl(steady_clock::now() + kHTTPSplitControlTimeout, cfg,
                                            buildOpenRequest(cfg, preference));
    if (split) {
      splitEndpoint = std::move(split->endpoint);
      exchanged = std::move(split->response);
    } else {
      exchanged = std::move(split).error();
    }
  } else {
    exchanged = co_await aeadControl(cfg, buildOpenRequest(cfg, preference));
  }
  if (!exchanged) {
    out.session = std::move(exchanged).error();
    co_return out;
  }
  const ControlResponse& resp = *exchanged;
  if (resp.Status != "ok") {
    out.session = Error(resp.Message.empty() ? std::string("control session rejected") : resp.Message);
    co_return out;
  }
  const std::string username =
      !resp.Username.empty() ? resp.Username : !resp.PromoCode.empty() ? resp.PromoCode : "zr";
  auto sessionID = parseSessionID(resp.SessionID);
  if (!sessionID) {
    out.session = std::move(sessionID).error();
    co_return out;
  }
  auto key = common::base64Decode(resp.SessionKey);
  if (!key || key->size() != 32) {
    out.session = Error("invalid session key");
    co_return out;
  }
  const std::string cipherName = normalizeCipher(resp.Cipher, "chacha20-poly1305");
  auto aead = newSessionAEAD(cipherName, *key);
  if (!aead) {
    out.session = std::move(aead).error();
    co_return out;
  }
  const auto tunnelIP = parseTunnelIP(resp.TunnelIP);
  if (!tunnelIP) {
    out.session = Error("server did not return tunnel_ip");
    co_return out;
  }
  const std::int64_t dataPort = resp.DataPort != 0 ? resp.DataPort : resp.UDPPort;
  out.transport = profileTransport(resp);
  if (auto st = validateOpenTransport(preference, common::toLower(common::trimSpace(resp.Transport))); !st) {
    out.session = std::move(st).error();
    co_return out;
  }
  if (out.transport == "https" && !hasServerCapability(resp.ServerCaps, "https_split_v1")) {
    out.session = Error("Split capability was not echoed by the node");
    co_return out;
  }

  auto ex = co_await asio::this_coro::executor;
  auto session = Session::create(asio::make_strand(ex), *sessionID, std::move(*aead));
  session->Config = cfg;
  session->Username = username;
  session->Profile = profileFromResponse(resp);
  session->Profile.Username = username;
  session->Transport = out.transport;
  session->SessionID = *sessionID;
  std::copy(key->begin(), key->end(), session->SessionKey.begin());
  session->CipherName = cipherName;
  session->TunnelIP = *tunnelIP;
  session->Nodes = resp.Nodes;
  session->Routing = resp.Routing;
  PrepareMatchers(session->Routing);
  if (dataPort == 0) {
    out.session = Error("server did not return data port");
    co_return out;
  }
  // Values a socket or an interface cannot take fail the data path rather than being
  // cut to fit (70000 would dial port 4464).
  if (auto st = validateDataPath(dataPort, resp.TunnelMTU); !st) {
    out.session = dataOpenError(std::move(st).error());
    co_return out;
  }
  // The UDP port is carried only; one that is no port is kept as none.
  session->UDPPort = resp.UDPPort >= 0 && resp.UDPPort <= 65535 ? static_cast<int>(resp.UDPPort) : 0;
  session->DataPort = static_cast<int>(dataPort);
  session->TunnelMTU = static_cast<int>(resp.TunnelMTU);

  if (out.transport == "udp") {
    auto carrier = co_await openUDPData(*session, cfg.DialHost(), static_cast<std::uint16_t>(dataPort));
    if (!carrier) {
      out.session = dataOpenError(std::move(carrier).error());
      co_return out;
    }
    session->setCarrier(std::move(*carrier));
  } else if (out.transport == "tcp" || out.transport == "ws") {
    common::Result<std::shared_ptr<Carrier>> carrier = Error("no carrier");
    if (out.transport == "tcp") {
      carrier = co_await openTCPData(*session, cfg.DialHost(), static_cast<std::uint16_t>(dataPort),
                                     negotiatedDataConnCount(resp) - 1);
    } else {
      carrier = co_await openWSData(*session, cfg.Host, cfg.DialHost());
    }
    if (!carrier) {
      out.session = dataOpenError(std::move(carrier).error());
      co_return out;
    }
    session->setCarrier(std::move(*carrier));
  } else if (out.transport == "quic") {
    auto carrier = co_await openQUICData(*session, cfg.Host, cfg.DialHost(), static_cast<std::uint16_t>(dataPort));
    if (!carrier) {
      out.session = dataOpenError(std::move(carrier).error());
      co_return out;
    }
    session->setCarrier(std::move(*carrier));
  } else if (out.transport == "https" && splitEndpoint) {
    HTTPSplitPipeOptions options;
    options.executor = session->executor().get_inner_executor();
    auto pipe = co_await openHTTPSplitPipe(steady_clock::now() + kHTTPSplitOpenTimeout, *splitEndpoint, resp,
                                           std::move(options));
    if (!pipe) {
      out.session = dataOpenError(std::move(pipe).error());
      co_return out;
    }
    session->setCarrier(std::move(*pipe));
  } else {
    out.session = dataOpenError(common::Errorf("{} transport is not implemented in this build", out.transport));
    co_return out;
  }

  auto ipv6 = NegotiateIPv6(resp.DataFeatures, resp.IPv6Enabled, resp.TunnelIPv6,
                            resp.TunnelIPv6PrefixLength, session->EffectiveTunnelMTU());
  if (!ipv6) {
    (void)session->Close();
    out.session = common::Wrap(std::move(ipv6).error(), "согласование IPv6: {}");
    co_return out;
  }
  session->IPv6 = std::move(*ipv6);
  out.session = std::move(session);
  co_return out;
}

// Adds the ping to an opened session. A carrier can connect although no data gets through, and
// only an answer or other incoming frame shows that the path works.
Task<OpenAttempt> openProbed(std::string preference, Config cfg) {
  OpenAttempt attempt = co_await openWithPreference(preference, cfg);
  if (!attempt.session) co_return attempt;
  std::shared_ptr<Session> session = *attempt.session;
  // The probe runs on the session's strand like every later read.
  auto probe = co_await asio::co_spawn(session->executor(), session->probeDataPath(), asio::use_awaitable);
  if (!probe) {
    (void)session->Close();
    // The wrapped error is argument 0 and the transport argument 1, so the numbered fields put the
    // transport first in the message.
    auto err = common::Wrap(std::move(probe).error(), "{1} data path did not answer ping: {0}",
                            attempt.transport);
    // The closure owns its host and error, so it refers to nothing in this coroutine's frame.
    auto explain = [host = cfg.Host, e = std::move(err)]() mutable {
      return explainNodeAddress(host, std::move(e));
    };
    Error explained = co_await common::offload(std::move(explain));
    // Replaces the session in the attempt with a marked error, so a silent path is treated like a
    // failed connection and the next transport gets its turn.
    attempt.session = dataOpenError(std::move(explained));
  }
  co_return attempt;
}

// Makes one attempt as asked and, only for "auto" with a data-open error, goes through the fixed
// order. The attempt and the clock are passed in, so this logic depends on neither the network nor
// real time.
Task<common::Result<std::shared_ptr<Session>>> openWithFallback(std::string preference,
                                                                OpenAttemptFunc attempt,
                                                                OpenClockFunc now) {
  // The budget starts before the first attempt, so a slow first failure leaves less time for the
  // others.
  const auto budgetEnd = now() + kAutoBudget;
  // With "auto" the request carries that word itself, and the transport that was used is known
  // only from the attempt's result.
  OpenAttempt first = co_await attempt(preference);
  if (first.session) co_return first.session;
  if (preference != "auto" || !isDataOpenError(first.session.error())) co_return first.session;

  const std::string failed = first.transport;
  common::Logf("zr: авто: транспорт {} не прошёл пробу данных ({}) — перебираю остальные", failed,
               first.session.error().message());
  // After a failed "udp" the candidates are "quic" and "tcp". "ws" and "https" are not in the list
  // and are not tried as alternatives.
  for (const auto candidate : kFallbackOrder) {
    if (candidate == failed) continue;
    const auto remaining = budgetEnd - now();
    // Checked only between attempts: one that has started is not cut short here and may run past
    // the budget.
    if (remaining < kAutoMinRemaining) {
      common::Logf("zr: авто: срок подбора ({}) вышел — дальше не перебираю, осталось {}",
                   common::formatDuration(kAutoBudget), ms(remaining));
      break;
    }
    const auto started = now();
    OpenAttempt next = co_await attempt(std::string(candidate));
    const auto took = now() - started;
    if (next.session) {
      common::Logf("zr: авто: перешёл на {} после отказа {} за {}", candidate, failed, ms(took));
      co_return next.session;
    }
    common::Logf("zr: авто: {} тоже не прошёл за {} ({})", candidate, ms(took),
                 next.session.error().message());
  }
  // When no candidate works, the first error is returned, since it belongs to the transport chosen
  // at the start; the later ones appear only in the log.
  co_return first.session;
}

Task<common::Result<std::shared_ptr<Session>>> Open(Config cfg) {
  const std::string preference = normalizeTransportPreference(cfg.TransportPreference);
  // The configuration is copied into the closure and again into each attempt, so attempts share no
  // state through it.
  OpenAttemptFunc attempt = [cfg](std::string p) { return openProbed(std::move(p), cfg); };
  OpenClockFunc clock = [] { return steady_clock::now(); };
  auto result = co_await openWithFallback(preference, std::move(attempt), std::move(clock));
  co_return result;
}

}  // namespace zr
