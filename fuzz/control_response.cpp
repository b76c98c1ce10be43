// The JSON of a control response, and what the client derives from it. Each input is read
// three ways:
//   - as the whole answer: one that decodes gives nodes and a routing policy that encode and
//     decode back to themselves, a profile whose JSON form parses, node choices among its
//     nodes, and open-answer checks that do not crash;
//   - as the value of a key the client does not know: when that is JSON (any nesting within
//     the limit, any bytes in strings) the answer decodes;
//   - as the text of "message": when that makes JSON, the answer decodes, each invalid
//     UTF-8 byte read as U+FFFD.
#include <boost/json/value.hpp>

#include <algorithm>

#include "common/json.h"
#include "fuzz_support.h"
#include "json_oracle.h"
#include "zr/ipv6_tunnel.h"
#include "zr/node_selection.h"
#include "zr/records.h"
#include "zr/session_open.h"

namespace {

void unknownKey(std::string_view input) {
  const std::string text = "{\"x_future_key\": " + std::string(input) + "}";
  const auto json = fuzz::acceptableJSON(text);
  if (!json || !fuzz::onlyMember(*json, "x_future_key")) return;
  auto resp = zr::decodeControlResponse(text);
  FUZZ_CHECK_MSG(resp, "an unknown key's value failed the answer: {}",
                 resp ? "" : resp.error().message());
}

void message(std::string_view input) {
  const std::string text = "{\"message\": \"" + std::string(input) + "\"}";
  const auto json = fuzz::acceptableJSON(text);
  const auto* value = json ? fuzz::onlyMember(*json, "message") : nullptr;
  if (value == nullptr || !value->is_string()) return;
  auto resp = zr::decodeControlResponse(text);
  FUZZ_CHECK_MSG(resp, "a string failed the answer: {}", resp ? "" : resp.error().message());
  const auto& s = value->get_string();
  FUZZ_CHECK_EQ(resp->Message, fuzz::replaceInvalidUTF8(std::string_view(s.data(), s.size())));
}

void wholeAnswer(std::string_view json) {
  auto resp = zr::decodeControlResponse(json);
  if (!resp) return;

  for (const auto& node : resp->Nodes) {
    const std::string text = zr::encodeNode(node);
    auto again = zr::decodeNode(text);
    FUZZ_CHECK_MSG(again, "{}: {}", fuzz::show(text), again ? "" : again.error().message());
    FUZZ_CHECK_MSG(*again == node, "node changed on the way through {}", fuzz::show(text));
    FUZZ_CHECK_EQ(zr::encodeNode(*again), text);
  }
  {
    const std::string text = zr::encodeRoutingPolicy(resp->Routing);
    auto again = zr::decodeRoutingPolicy(text);
    FUZZ_CHECK_MSG(again, "{}: {}", fuzz::show(text), again ? "" : again.error().message());
    FUZZ_CHECK_MSG(*again == resp->Routing, "routing changed on the way through {}",
                   fuzz::show(text));
  }

  const zr::Profile profile = zr::profileFromResponse(*resp);
  const std::string profileText = zr::encodeProfile(profile);
  auto parsed = common::parseJSON(profileText);
  FUZZ_CHECK_MSG(parsed, "profile JSON {}: {}", fuzz::show(profileText),
                 parsed ? "" : parsed.error().message());
  (void)profile.AccessExpired();
  (void)profile.ConnectionRefused();

  // What Open checks in an "open" answer before it dials.
  (void)zr::validateOpenTransport("auto", resp->Transport);
  (void)zr::negotiatedDataConnCount(*resp);
  (void)zr::NegotiateIPv6(resp->DataFeatures, resp->IPv6Enabled, resp->TunnelIPv6,
                          resp->TunnelIPv6PrefixLength, resp->TunnelMTU);
  if (auto addr = zr::parseUnicastIPv6(resp->TunnelIPv6)) {
    // A usable tunnel address reads back from its own text form.
    const zr::IPv6Tunnel tunnel(*addr, 128);
    FUZZ_CHECK(zr::parseUnicastIPv6(tunnel.AddrString()) == addr);
  }
  for (const auto& node : resp->Nodes) (void)zr::Config{}.ForNode(node);

  // Whatever node selection picks is one of the profile's nodes.
  const auto isListed = [&](const zr::Node& n) {
    return std::find(profile.Nodes.begin(), profile.Nodes.end(), n) != profile.Nodes.end();
  };
  const std::string preferred = profile.Nodes.empty() ? "auto" : profile.Nodes.back().ID;
  for (const bool onWiFi : {false, true}) {
    if (auto n = zr::SelectNodeOnNetwork(profile, preferred, onWiFi)) FUZZ_CHECK(isListed(*n));
    for (const std::string_view transport : {"udp", "https"}) {
      auto n = zr::SelectNodeForTransport(profile, preferred, onWiFi, transport);
      if (n && *n) FUZZ_CHECK(isListed(**n));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wholeAnswer(text);
  unknownKey(text);
  message(text);
  return 0;
}
