#include <gtest/gtest.h>

#include "router/classifier.h"

namespace {

using router::Route;

TEST(Classifier, RuleKindsAndNames) {
  struct Case {
    std::vector<std::string> direct;
    std::vector<std::string> proxy;
    std::string name;
    Route want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{"example.com"}, {}, "example.com", Route::direct, "plain rule: the name itself"},
      {{"example.com"}, {}, "x.example.com", Route::direct, "plain rule: a name below"},
      {{"example.com"}, {}, "y.x.example.com", Route::direct, "plain rule: two labels below"},
      {{"example.com"}, {}, "xexample.com", Route::tunnel, "plain rule: not a label boundary"},
      {{".example.com"}, {}, "example.com", Route::direct, "leading dot"},
      {{".example.com"}, {}, "x.example.com", Route::direct, "leading dot, below"},
      {{".example.com"}, {}, "xexample.com", Route::tunnel, "leading dot, no boundary"},
      {{"domain:example.com"}, {}, "y.x.example.com", Route::direct, "domain:"},
      {{"domain:example.com"}, {}, "xexample.com", Route::tunnel, "domain:, no boundary"},
      {{"suffix:example.com"}, {}, "example.com", Route::direct, "suffix:"},
      {{"suffix:..example.com.."}, {}, "x.example.com", Route::direct, "suffix: dots at both ends go"},
      {{"*.example.com"}, {}, "x.example.com", Route::direct, "wildcard below"},
      {{"*.example.com"}, {}, "example.com", Route::tunnel, "wildcard: not the bare name"},
      {{"example.com"}, {}, "  EXAMPLE.Com. ", Route::direct, "name normalised"},
      {{" Example.COM "}, {}, "example.com", Route::direct, "rule normalised"},
      {{"example.com"}, {"x.example.com"}, "x.example.com", Route::tunnel, "tunnel rule wins"},
      {{"example.com"}, {"x.example.com"}, "example.com", Route::direct, "tunnel rule only below"},
      {{"regexp:(", "example.com"}, {}, "example.com", Route::direct, "bad pattern dropped, others work"},
      {{"regexp:^ab+c\\.net$"}, {}, "abbc.net", Route::direct, "anchored regexp"},
      {{"regexp:^ab+c\\.net$"}, {}, "xabbc.net", Route::tunnel, "anchors hold"},
      {{"regexp:bc\\.n"}, {}, "xabbc.net", Route::direct, "unanchored search"},
      {{"regexp:^\\D+$"}, {}, "abc", Route::tunnel, "\\D lowered to \\d: only digits match"},
      {{"regexp:^\\D+$"}, {}, "123", Route::direct, "\\D lowered to \\d"},
      {{"."}, {}, "example.com", Route::tunnel, "empty value matches nothing"},
      {{"*."}, {}, "example.com", Route::tunnel, "empty wildcard matches nothing"},
      {{"domain:"}, {}, "com", Route::tunnel, "empty domain: matches nothing"},
      {{"example.com"}, {}, "", Route::tunnel, "empty name"},
      {{"example.com"}, {}, "...", Route::tunnel, "only dots"},
      {{"пример.рф"}, {}, "ПРИМЕР.РФ", Route::direct, "Unicode lower case"},
  };
  for (const auto& c : cases) {
    const auto cl = router::NewClassifier(c.direct, c.proxy);
    EXPECT_EQ(cl.Classify(c.name), c.want) << c.why;
  }
}

TEST(Classifier, RouteText) {
  EXPECT_EQ(router::routeText(Route::tunnel), "tunnel");
  EXPECT_EQ(router::routeText(Route::direct), "direct");
  EXPECT_EQ(router::routeText(static_cast<Route>(7)), "tunnel");
}

TEST(Classifier, EmptyValueRulesStayInTheList) {
  const auto set = router::compileMatchers({".", "*.", "domain:", "", "  ", "regexp:("});
  EXPECT_EQ(set.matchers.size(), 3u) << "empty rules are skipped, empty values kept, bad patterns dropped";
}

}  // namespace
