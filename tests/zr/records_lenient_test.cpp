// The provider's answers read as its own decoder reads them: deep nesting under keys we do
// not know and bad text in strings do not fail the whole answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zr/records.h"

namespace {

TEST(ControlResponse, DeepNestingAndBadTextDoNotFailTheAnswer) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string member;
    std::string username;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"\"username\": \"u\", \"future\": " + std::string(40, '[') + std::string(40, ']'), "u", "40 levels under an unknown key"},
           {"\"username\": \"u\xFF\"", "u" + r, "a byte that is not UTF-8"},
           {"\"username\": \"u\\udfff\"", "u" + r, "a lone surrogate escape"},
       }) {
    auto resp = zr::decodeControlResponse("{\"status\": \"ok\", " + c.member + "}");
    ASSERT_TRUE(resp) << c.why << ": " << resp.error().message();
    EXPECT_EQ(resp->Status, "ok") << c.why;
    EXPECT_EQ(resp->Username, c.username) << c.why;
  }
}

}  // namespace
