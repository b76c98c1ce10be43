// src/profiledb/normalize.cpp
#include "profiledb/normalize.h"

#include <algorithm>
#include <optional>
#include <set>

#include "common/text.h"

namespace profiledb {
namespace {

constexpr std::string_view kDefaultControlPort = "999";

// Removes the prefix at most once and matches case exactly.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
    s.remove_suffix(suffix.size());
  }
  return s;
}

// The host of "host:port" or "[host]:port"; nothing when the text is not of that form.
// The port may be empty or non-numeric, as long as the shape is right.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  // The last colon marks the port. Finding one also proves the text is not empty, which front()
  // below relies on.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    // The closing bracket must stand right before the last colon. In "[::1]:443" the bracket is at
    // 4 and the colon at 5, which gives "::1".
    const auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // A second colon without brackets is ambiguous, as in a bare IPv6 address, so it is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step past the bracket pair already matched, so these two tests find only stray
  // brackets.
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

bool isTransportWord(std::string_view w) {
  return w == "ws" || w == "tcp" || w == "udp" || w == "quic" || w == "https";
}

}  // namespace

std::string normalizeServer(std::string_view server) {
  std::string_view s = common::trimSpace(server);
  s = trimPrefix(s, "vpn://");
  s = trimSuffix(s, "/");
  if (s.empty()) return {};
  std::string out(s);
  if (out.find(':') == std::string::npos) {
    out += ':';
    out += kDefaultControlPort;
  }
  return out;
}

std::string profileID(std::string_view server, std::string_view token) {
  std::string id = std::string(common::trimSpace(token)) + "@" + normalizeServer(server);
  id = common::toLowerUnicode(id);
  for (auto& c : id) {
    if (c == ' ' || c == '/' || c == '\\') c = '-';
    else if (c == ':') c = '_';
  }
  return id;
}

std::string normalizeNodeHost(std::string_view host) {
  std::string_view h = common::trimSpace(host);
  h = trimPrefix(h, "vpn://");
  h = trimPrefix(h, "zr://");
  h = trimSuffix(h, "/");
  if (!h.empty()) {
    if (auto only = splitHost(h)) h = *only;
  }
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

// Keeps the input order. Of several valid nodes with the same ID, the first wins.
std::vector<Node> normalizeNodes(const std::vector<Node>& nodes) {
  std::vector<Node> out;
  out.reserve(nodes.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& in : nodes) {
    Node n = in;
    n.ID = std::string(common::trimSpace(n.ID));
    n.Name = std::string(common::trimSpace(n.Name));
    n.Host = normalizeNodeHost(n.Host);
    if (n.ID.empty() || n.Host.empty() || n.ControlPort <= 0 || n.ControlPort > 65535) continue;
    // Comes after the validity test, so a rejected node does not claim its ID and a later valid
    // one can still use it.
    if (!seen.insert(n.ID).second) continue;
    if (n.Name.empty()) n.Name = n.ID;
    out.push_back(std::move(n));
  }
  return out;
}

// An unknown word gives an empty string, which normalizeTransportPreference turns into "auto".
std::string normalizeTransport(std::string_view transport) {
  std::string t = common::toLower(common::trimSpace(transport));
  return isTransportWord(t) ? t : std::string();
}

std::string normalizeTransportPreference(std::string_view preference) {
  std::string t = normalizeTransport(preference);
  return t.empty() ? std::string("auto") : t;
}

std::string normalizeSplitTunnelMode(std::string_view mode) {
  std::string m = common::toLower(common::trimSpace(mode));
  return m == "excluded" || m == "selected" ? m : std::string("all");
}

// Apps that differ only in case or outer spaces merge into one. Sorting makes the result
// independent of the input order.
std::vector<std::string> normalizeAppList(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& app : apps) {
    std::string a = common::toLowerUnicode(common::trimSpace(app));
    if (a.empty() || !seen.insert(a).second) continue;
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end());
  return out;
}

ClientRoutingSettings defaultClientRoutingSettings() {
  ClientRoutingSettings s;
  s.TransportPreference = "auto";
  s.UseServerRouting = true;
  s.ClientDirectCoreEnabled = true;
  s.ClientDirectTCPEnabled = true;
  s.AutoReconnectEnabled = true;
  s.AutoReconnectConfigured = true;
  s.TorrentBypassEnabled = true;
  s.TorrentBypassConfigured = true;
  return s;
}

// The Configured flags tell "never set" from "switched off": an option without its flag is turned
// on, while a false value with the flag set is kept. Running this twice changes nothing more.
ClientRoutingSettings NormalizeClientRoutingSettings(ClientRoutingSettings s) {
  s.DNSServersText = std::string(common::trimSpace(s.DNSServersText));
  s.TransportPreference = normalizeTransportPreference(s.TransportPreference);
  if (!s.AutoReconnectConfigured) {
    s.AutoReconnectEnabled = true;
    s.AutoReconnectConfigured = true;
  }
  if (!s.TorrentBypassConfigured) {
    s.TorrentBypassEnabled = true;
    s.TorrentBypassConfigured = true;
  }
  // Both direct-routing options only act on the provider's routing.
  if (!s.UseServerRouting) {
    s.ClientDirectCoreEnabled = false;
    s.ClientDirectTCPEnabled = false;
  }
  s.SplitTunnelMode = normalizeSplitTunnelMode(s.SplitTunnelMode);
  s.SplitTunnelApps = normalizeAppList(s.SplitTunnelApps);
  return s;
}

// An explicit choice is returned even if no node has that ID. An implicit one is dropped when the
// transport is "https" or the node is no longer listed. The comparison with "https" is exact, so
// it expects a normalized preference.
std::string normalizedStoredSelection(const Profile& p) {
  std::string s(common::trimSpace(p.SelectedNodeID));
  if (!p.SelectedNodeExplicit && p.ClientRouting.TransportPreference == "https") return {};
  if (!s.empty() && !p.SelectedNodeExplicit) {
    const bool listed = std::any_of(p.Nodes.begin(), p.Nodes.end(),
                                    [&](const Node& n) { return n.ID == s; });
    return listed ? s : std::string();
  }
  return s;
}

std::vector<std::string> ClientRoutingSettings::DNSServers() const {
  std::vector<std::string> out;
  std::string_view rest = DNSServersText;
  while (true) {
    // Every separator ends a piece, and empty pieces are skipped: "a, b" splits into "a", an empty
    // piece and "b". At the end cut is npos, so substr takes the whole remainder before the loop
    // stops.
    const auto cut = rest.find_first_of("\n\r,; ");
    const auto piece = common::trimSpace(rest.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::string Profile::Code() const { return PromoCode.empty() ? Secret : PromoCode; }

// With no Username, Code() takes its place, so the label then shows PromoCode or, failing that,
// Secret.
std::string Profile::Label() const {
  return (Username.empty() ? Code() : Username) + " @ " + Server;
}

}  // namespace profiledb
