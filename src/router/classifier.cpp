// src/router/classifier.cpp
#include "router/classifier.h"

#include <re2/re2.h>

#include "common/text.h"

namespace router {
namespace {

std::string_view stripDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool endsWithLabel(std::string_view name, std::string_view value) {
  return name.size() > value.size() && name.ends_with(value) &&
         name[name.size() - value.size() - 1] == '.';
}

bool matchOne(const domainMatcher& m, std::string_view name) {
  switch (m.kind) {
    case matcherKind::domain:
      // An empty value ("." or "domain:") matches nothing.
      return !m.value.empty() && (name == m.value || endsWithLabel(name, m.value));
    case matcherKind::wildcard:
      return !m.value.empty() && endsWithLabel(name, m.value);
    case matcherKind::regexp:
      return m.re && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *m.re);
  }
  return false;
}

}  // namespace

std::string routeText(Route r) { return r == Route::direct ? "direct" : "tunnel"; }

std::string normalizeDomain(std::string_view name) {
  const std::string lower = common::toLowerUnicode(common::trimSpace(name));
  return std::string(stripDots(lower));
}

matcherSet compileMatchers(const std::vector<std::string>& rules) {
  matcherSet set;
  for (const auto& raw : rules) {
    const std::string rule = common::toLowerUnicode(common::trimSpace(raw));
    if (rule.empty()) continue;
    const std::string_view r = rule;
    domainMatcher m;
    if (r.starts_with(".")) {
      m.value = stripDots(r.substr(1));
    } else if (r.starts_with("*.")) {
      m.kind = matcherKind::wildcard;
      m.value = stripDots(r.substr(2));
    } else if (r.starts_with("domain:") || r.starts_with("suffix:")) {
      m.value = stripDots(r.substr(7));
    } else if (r.starts_with("regexp:")) {
      const std::string_view pattern = r.substr(7);
      RE2::Options opts;  // leftmost-first, RE2 syntax
      opts.set_log_errors(false);
      auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok()) continue;  // dropped silently
      m.kind = matcherKind::regexp;
      m.re = std::move(re);
    } else {
      m.value = stripDots(r);
    }
    set.matchers.push_back(std::move(m));
  }
  return set;
}

bool matcherSet::matches(std::string_view name) const {
  for (const auto& m : matchers) {
    if (matchOne(m, name)) return true;
  }
  return false;
}

Route Classifier::Classify(std::string_view name) const {
  const std::string n = normalizeDomain(name);
  if (n.empty()) return Route::tunnel;
  if (proxy.matches(n)) return Route::tunnel;  // tunnel rules win
  if (direct.matches(n)) return Route::direct;
  return Route::tunnel;
}

Classifier NewClassifier(const std::vector<std::string>& directRules,
                         const std::vector<std::string>& proxyRules) {
  Classifier c;
  c.direct = compileMatchers(directRules);
  c.proxy = compileMatchers(proxyRules);
  return c;
}

}  // namespace router
