// src/router/classifier.h
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace router {

// 0 is the tunnel, 1 is direct; any other value reads as the tunnel.
enum class Route : int { tunnel = 0, direct = 1 };
std::string routeText(Route r);

enum class matcherKind : int { domain = 0, wildcard = 1, regexp = 2 };

struct domainMatcher {
  matcherKind kind = matcherKind::domain;
  std::string value;                   // domain and wildcard kinds
  std::shared_ptr<const re2::RE2> re;  // regexp kind
};

struct matcherSet {
  std::vector<domainMatcher> matchers;
  bool matches(std::string_view normalizedName) const;
};

// Immutable once built: read by any number of tasks without locking.
class Classifier {
 public:
  Route Classify(std::string_view name) const;

  matcherSet direct;
  matcherSet proxy;
};

Classifier NewClassifier(const std::vector<std::string>& directRules,
                         const std::vector<std::string>& proxyRules);

matcherSet compileMatchers(const std::vector<std::string>& rules);
// Trimmed, lower case, every leading and trailing dot removed.
std::string normalizeDomain(std::string_view name);

}  // namespace router
