// The simulator's account file: profiles passed through in order, faults read strictly.
#include <gtest/gtest.h>

#include "testnode/accounts.h"

namespace {

// The five accounts show one behaviour apiece, so a failing assertion points at a single entry.
// What an entry leaves out is filled in from defaults, which the later assertions pin.
TEST(Accounts, ReadsProfilesInTheirKeyOrderAndFaultsWithDefaults) {
  auto a = testnode::Accounts::parse(R"({"accounts":[
    {"token":"t1","profile":{"username":"Иван","nodes":[{"id":"n"}],"expires_at":"2026-01-01"}},
    {"token":"t2","fault":{"kind":"slow","delay_ms":1500}},
    {"token":"t3","fault":{"kind":"reject","message":"Нет доступа"}},
    {"token":"t4","fault":{"kind":"wrong_key"}},
    {"token":"t5","fault":{"kind":"bad_length","length":3}}
  ]})");
  // Asserted rather than expected, because the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->tokens(), (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  // The profile comes back as the text written above, with its key order and Cyrillic letters
  // kept. A parser that sorted the keys or escaped the name would fail here.
  EXPECT_EQ(a->find("t1")->profileJson,
            R"({"username":"Иван","nodes":[{"id":"n"}],"expires_at":"2026-01-01"})");
  EXPECT_EQ(a->find("t1")->fault.kind, testnode::FaultKind::None);
  // An account without a profile holds an empty object, not an empty text, so it is still valid
  // JSON.
  EXPECT_EQ(a->find("t2")->profileJson, "{}");
  EXPECT_EQ(a->find("t2")->fault.kind, testnode::FaultKind::Slow);
  EXPECT_EQ(a->find("t2")->fault.delay, std::chrono::milliseconds(1500));
  // The entry gives only a message; "error" is the default status of a rejection.
  EXPECT_EQ(a->find("t3")->fault.status, "error");
  EXPECT_EQ(a->find("t3")->fault.message, "Нет доступа");
  // With no token in the fault, the wrong one is derived from the account's own: "t4" becomes
  // "t4-wrong".
  EXPECT_EQ(a->find("t4")->fault.wrongToken, "t4-wrong");
  EXPECT_EQ(a->find("t5")->fault.length, 3);
  EXPECT_EQ(a->find("T1"), nullptr) << "tokens are keys: case matters";
}

// Messages are compared in full, so their wording is part of the contract. An account is named by
// its index for a missing, repeated or unknown key, and by its token for the faulty values that
// follow.
TEST(Accounts, RejectsConfigurationsThatWouldSilentlyDoSomethingElse) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"([])", "accounts: the document must be an object"},
           {R"({"accounts":{}})", "accounts: \"accounts\" must be a list"},
           {R"({"accounts":[{"profile":{}}]})", "accounts: account 0: token missing"},
           {R"({"accounts":[{"token":"a"},{"token":"a"}]})",
            "accounts: account 1: token \"a\" appears twice"},
           {R"({"accounts":[{"token":"a","profil":{}}]})", "accounts: account 0: unknown key \"profil\""},
           {R"({"accounts":[{"token":"a","profile":[]}]})",
            "accounts: account \"a\": profile must be an object"},
           {R"({"accounts":[{"token":"a","fault":{"kind":"explode"}}]})",
            "accounts: account \"a\": unknown fault kind \"explode\""},
           {R"({"accounts":[{"token":"a","fault":{"kind":"bad_length","length":17}}]})",
            "accounts: account \"a\": length must lie in 0–16"},
           {R"({"accounts":[{"token":"a","fault":{"kind":"slow","delay_ms":"5"}}]})",
            "accounts: account \"a\": json: cannot unmarshal string into field delay_ms of type int"},
           {R"({"accounts":[{"token":"a","fault":{"kind":"reject","status":"ok"}}]})",
            "accounts: account \"a\": a rejection cannot have status \"ok\""},
           {R"({"accounts":[{"token":"a","fault":{"kind":"wrong_key","token":"a"}}]})",
            "accounts: account \"a\": wrong_key needs a token other than the account's"},
       }) {
    auto a = testnode::Accounts::parse(c.json);
    ASSERT_FALSE(a) << c.json;
    EXPECT_EQ(a.error().message(), c.error) << c.json;
  }
  // For text that is not JSON only the prefix is pinned, which leaves the wording of the parser's
  // own message free.
  auto broken = testnode::Accounts::parse(R"({"accounts":[)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("accounts: json: ")) << broken.error().message();
}

}  // namespace
