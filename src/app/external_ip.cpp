// src/app/external_ip.cpp
#include "app/external_ip.h"

#include <optional>

#include "app/build_settings.h"
#include "common/http_client.h"
#include "common/text.h"

namespace app {
namespace {

// Finds the public address by asking web services one after another until one gives a usable
// answer. A single deadline covers them all, so a slow service uses up the time of those after it.
constexpr std::size_t kMaxAnswer = 128;

}  // namespace

std::vector<std::string> externalIPServices() {
  std::vector<std::string> out;
  for (const auto s : kExternalIPServices) {
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

common::Result<std::string> lookupExternalIP(const std::vector<std::string>& services,
                                             std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  std::optional<common::Error> recorded;
  for (const auto& url : services) {
    // Each attempt gets only what is left: with 4000 ms in total and 1500 ms spent, the next has
    // 2500 ms. Less than a full millisecond rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    common::HttpClient client;
    client.connectTimeout = left;
    client.timeout = left;
    auto resp = client.get(url, {}, kMaxAnswer);
    if (!resp) continue;  // transport failures are not worth reporting over a later answer
    if (resp->status < 200 || resp->status > 299) {
      const std::string status = resp->statusText.empty() ? std::to_string(resp->status) : resp->statusText;
      recorded = common::Errorf("external IP lookup returned {}", status);
      continue;
    }
    const auto ip = common::trimSpace(resp->body);
    if (!ip.empty()) return std::string(ip);
  }
  // The last non-2xx status is more telling than the general message, which remains for transport
  // failures, blank answers and an empty list.
  if (recorded) return *recorded;
  return common::Error("external IP lookup failed");
}

}  // namespace app
