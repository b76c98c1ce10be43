// src/profiledb/normalize.h
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profiledb/records.h"

namespace profiledb {

// Server text to the stored host:port form; a bare host gets the default control port.
std::string normalizeServer(std::string_view server);

// The stable id of a profile: lower-cased "token@server" with separators made safe.
std::string profileID(std::string_view server, std::string_view token);

// A node's host without scheme, port, trailing "/" or brackets.
std::string normalizeNodeHost(std::string_view host);

// Usable nodes in input order: trimmed, with a host and a port in range, first of each ID.
std::vector<Node> normalizeNodes(const std::vector<Node>& nodes);

// "ws", "tcp", "udp", "quic", "https" or empty.
std::string normalizeTransport(std::string_view transport);
// As normalizeTransport, but anything else becomes "auto".
std::string normalizeTransportPreference(std::string_view preference);
// "selected", "excluded" or "all".
std::string normalizeSplitTunnelMode(std::string_view mode);
// Trimmed, lower-cased, without empties or repeats, in ascending byte order.
std::vector<std::string> normalizeAppList(const std::vector<std::string>& apps);

// The settings of every new profile and of every stored one never set up.
ClientRoutingSettings defaultClientRoutingSettings();
ClientRoutingSettings NormalizeClientRoutingSettings(ClientRoutingSettings settings);

// The node choice to keep after the node list or the settings changed.
std::string normalizedStoredSelection(const Profile& profile);

}  // namespace profiledb
