// The support desk against a real HTTPS server whose forms are read by Python's MIME parser.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/device_id.h"
#include "app/support.h"
#include "app_fixture.h"
#include "common/bytes.h"
#include "provider_web.h"

namespace {

using apptest::AppHarness;
using apptest::ProviderWeb;
using apptest::TempHome;

class SupportDesk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web_ = new ProviderWeb(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }
  void SetUp() override { web_->reset(); }

  // A store holding one profile of the built-in host "localhost" whose desk is the server.
  std::unique_ptr<profiledb::DB> store(const std::string& token = "tok-1", const std::string& supportPath = "/support") {
    auto db = profiledb::Open();
    EXPECT_TRUE(db);
    profiledb::ProfileInfo info;
    info.SupportURL = web_->url(supportPath);
    auto [p, st] = (*db)->SaveProfile("localhost:999", token, info);
    EXPECT_TRUE(st) << st.error().message();
    ids_.push_back(p.ID);
    return std::move(*db);
  }

  static std::string b64(const boost::json::value& v) {
    auto d = common::base64Decode(std::string(v.as_string()));
    return d ? std::string(d->begin(), d->end()) : "<bad base64>";
  }
  // The recorded requests of one action.
  static std::vector<boost::json::object> sent(const std::string& action) {
    std::vector<boost::json::object> out;
    for (const auto& r : web_->requests()) {
      if (r.at("action") == action.c_str()) out.push_back(r.as_object());
    }
    return out;
  }

  TempHome home_;
  std::vector<std::string> ids_;
  static inline ProviderWeb* web_ = nullptr;
};

TEST(SupportURL, FallbacksAndSlashes) {
  struct Case {
    std::string supportURL, server, action, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "vpn.example:999", "list", "https://zr-vpn.example/support/list"},
           {"https://desk.example/help/", "x:1", "/news/list/", "https://desk.example/help/news/list"},
           {"https://desk.example", "x:1", "send", "https://desk.example/send"},
           {" https://desk.example:8443/a/b?token=1 ", "x:1", "list", "https://desk.example:8443/a/b/list"},
           {"desk.example/support", "control.example:8603", "list", "https://control.example/support/list"},
           {"desk.example", "control.example", "news/list", "https://control.example/support/news/list"},
           {"desk.example", "", "list", "error: invalid support endpoint"},
       }) {
    profiledb::Profile p;
    p.SupportURL = c.supportURL;
    p.Server = c.server;
    auto u = app::supportURL(c.action, p);
    EXPECT_EQ(u ? *u : "error: " + u.error().message(), c.want) << c.supportURL << " / " << c.server;
  }
}

TEST(SupportAttachment, DataURLPrefixAndStrictBase64) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"SGVsbG8=", "Hello"},
           {"data:text/plain;base64,SGVsbG8=", "Hello"},
           {",SGk=", "Hi"},
           {"SGVsbG8", "error"},  // padding is required
           {"data:x,S$Vs", "error"},
       }) {
    auto d = app::decodeAttachmentData(c.in);
    EXPECT_EQ(d ? std::string(d->begin(), d->end()) : "error", c.want) << c.in;
  }
}

TEST_F(SupportDesk, ChatAndNewsThroughTheBoundMethods) {
  web_->state(R"({"messages":[{"id":"1","sender":"support","text":"Здравствуйте","created_at":"2027-01-01T10:00:00Z"}],
                 "news":[{"id":"n1","title":"Новое","body_html":"<p>x</p>","display_date":"1 января"}]})");
  AppHarness h({}, store());
  auto r = h.call("FetchSupportMessages", "\"" + ids_[0] + "\"");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(boost::json::serialize(r.value),
            R"([{"id":"1","sender":"support","text":"Здравствуйте","created_at":"2027-01-01T10:00:00Z"}])");
  r = h.call("FetchNews", "\"" + ids_[0] + "\"");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(boost::json::serialize(r.value), R"([{"id":"n1","title":"Новое","body_html":"<p>x</p>","display_date":"1 января"}])");

  const auto lists = sent("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("path"), "/support/list");
  EXPECT_EQ(lists[0].at("content_type"), "application/json");
  const std::string device = app::currentDeviceID();
  const std::string wantBody = R"J({"client_version":"0.9.19 (919)","device_id":")J" + device + R"(","secret_key":"tok-1"})";
  EXPECT_EQ(std::string(lists[0].at("body").as_string()), wantBody)
      << "keys in alphabetical order, exactly these three";
  EXPECT_EQ(sent("news/list").at(0).at("path"), "/support/news/list");

  r = h.call("FetchNews", R"("nobody@nowhere_1")");
  EXPECT_FALSE(r.ok);
}

TEST_F(SupportDesk, FormFieldsInOrderWithTheDecodedFile) {
  AppHarness h({}, store());
  auto r = h.call("SendSupportMessage", R"({"profileId":")" + ids_[0] +
                                            R"(","text":"  не работает  ","attachment":{"name":" notes.txt ","mime":"text/plain","data":"data:text/plain;base64,0J/RgNC40LLQtdGC"}})");
  ASSERT_TRUE(r.ok) << r.raw;
  ASSERT_TRUE(r.value.is_array());
  EXPECT_EQ(r.value.as_array().back().at("text"), "не работает") << "the updated history comes back";

  auto forms = sent("send");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].at("path"), "/support/send");
  const auto& form = forms[0].at("form").as_array();
  std::vector<std::string> names;
  for (const auto& p : form) names.emplace_back(p.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"secret_key", "device_id", "client_version", "text", "attachment"}))
      << "no message_kind for the user's own message";
  EXPECT_EQ(b64(form[0].at("data")), "tok-1");
  EXPECT_EQ(b64(form[2].at("data")), "0.9.19 (919)");
  EXPECT_EQ(b64(form[3].at("data")), "не работает");
  EXPECT_EQ(form[4].at("filename"), "notes.txt");
  EXPECT_EQ(form[4].at("content_type"), "application/octet-stream") << "the attachment's own mime is not sent";
  EXPECT_EQ(b64(form[4].at("data")), "Привет");

  // A nameless file goes as support.bin; nothing to send is refused before the network.
  r = h.call("SendSupportMessage", R"({"profileId":")" + ids_[0] + R"(","text":"","attachment":{"name":"","data":"AAE="}})");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(sent("send").at(1).at("form").as_array().at(4).at("filename"), "support.bin");
  r = h.call("SendSupportMessage", R"({"profileId":")" + ids_[0] + R"(","text":"   "})");
  EXPECT_EQ(r.error, "enter a message or attach a file");
  r = h.call("SendSupportMessage", R"({"profileId":")" + ids_[0] + R"(","text":"x","attachment":{"name":"a","data":"@@"}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(sent("send").size(), 2u) << "an undecodable file is not sent";
}

TEST_F(SupportDesk, AnswersAndTheirErrors) {
  AppHarness h({}, store());
  struct Case {
    std::string reply;  // state "reply" for "list"
    std::string want;   // error text, or "ok"
  };
  for (const auto& c : std::vector<Case>{
           {R"({"code":503,"body":"  desk is down\n"})", "desk is down"},
           {R"({"code":502,"body":""})", "support returned HTTP 502"},
           {R"({"code":200,"body":"{\"status\":\"error\"}"})", "support request rejected"},
           {R"({"code":200,"body":"{\"status\":\"error\",\"message\":\"Ключ не найден\"}"})", "Ключ не найден"},
           {R"({"code":200,"body":"{\"status\":\"OK\"}"})", "support request rejected"},
           {R"({"code":200,"body":"not json"})", "error"},
           {R"({"code":200,"body":"{\"status\":\"ok\",\"support_messages\":null}"})", "ok"},
       }) {
    web_->state(R"({"reply":{"list":)" + c.reply + "}}");
    auto r = h.call("FetchSupportMessages", "\"" + ids_[0] + "\"");
    const std::string got = r.ok ? "ok" : (c.want == "error" ? "error" : r.error);
    EXPECT_EQ(got, c.want) << c.reply << " → " << r.raw;
  }
}

TEST_F(SupportDesk, AnswersAreReadUpToEightMiB) {
  AppHarness h({}, store());
  web_->state(R"({"big":{"action":"news/list","size":8388608}})");
  auto r = h.call("FetchNews", "\"" + ids_[0] + "\"");
  EXPECT_TRUE(r.ok) << "a document of exactly 8 MiB: " << r.error;
  web_->state(R"({"big":{"action":"news/list","size":8388609}})");
  r = h.call("FetchNews", "\"" + ids_[0] + "\"");
  EXPECT_FALSE(r.ok) << "the closing brace lies past the cap";
}

TEST_F(SupportDesk, UntrustedServerIsRefusedBeforeAnyRequest) {
  auto db = profiledb::Open();
  ASSERT_TRUE(db);
  profiledb::ProfileInfo info;
  info.SupportURL = web_->url("/support");
  auto [p, st] = (*db)->SaveProfile("rogue.example:999", "tok-9", info);
  AppHarness h({}, std::move(*db));
  auto r = h.call("FetchSupportMessages", "\"" + p.ID + "\"");
  EXPECT_EQ(r.error, "Неавторизованный сервис");
  EXPECT_TRUE(web_->requests().empty());
}

// The automatic answer: a pending log request is answered once with the report, a request
// older than the last report is left alone, and a failed answer is tried again.
TEST_F(SupportDesk, LogRequestIsAnsweredOnceWithTheRedactedReport) {
  AppHarness h({}, store());
  app::appendLocalDiagnostic("profile add key=vpn://desk.example:443/very-secret-token ok");
  web_->state(R"({"messages":[{"id":"q1","sender":"support","kind":"log_request","text":"Пришлите лог"}]})");
  ASSERT_TRUE(h.call("FetchSupportMessages", "\"" + ids_[0] + "\"").ok);
  h.app().awaitSupportTasks();

  auto forms = sent("send");
  ASSERT_EQ(forms.size(), 1u);
  const auto& form = forms[0].at("form").as_array();
  std::vector<std::string> names;
  for (const auto& p : form) names.emplace_back(p.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"secret_key", "device_id", "client_version", "text", "message_kind", "attachment"}));
  EXPECT_EQ(b64(form[3].at("data")), "Диагностический отчёт ostrell");
  EXPECT_EQ(b64(form[4].at("data")), "log_report");
  EXPECT_EQ(form[5].at("filename"), "zr-session-report-windows.txt");
  const std::string report = b64(form[5].at("data"));
  EXPECT_TRUE(report.starts_with("zr windows diagnostics\ntime=")) << report;
  EXPECT_NE(report.find("vpn://desk.example:443/"), std::string::npos);
  EXPECT_EQ(report.find("very-secret-token"), std::string::npos) << "tokens never reach a diagnostics line";
  EXPECT_TRUE(apptest::anyDiagnosticContains("support log auto-reply sent request=q1"));

  // The desk now lists the report after the request; and even a list without it (a stale
  // answer) is not answered twice.
  h.app().checkPendingLogRequests();
  web_->state(R"({"messages":[{"id":"q1","sender":"support","kind":"log_request"}]})");
  h.app().checkPendingLogRequests();
  EXPECT_EQ(sent("send").size(), 1u);
}

TEST_F(SupportDesk, OldRequestsAreLeftAloneAndFailuresRetried) {
  AppHarness h({}, store("tok-2"));
  web_->state(R"({"messages":[{"id":"q7","kind":"log_request"},{"id":"r7","kind":"log_report"},{"id":"x","text":"hi"}]})");
  h.app().checkPendingLogRequests();
  EXPECT_TRUE(sent("send").empty()) << "the newest request is older than the newest report";

  web_->state(R"({"messages":[{"id":"","kind":"log_request"}]})");
  h.app().checkPendingLogRequests();
  EXPECT_TRUE(sent("send").empty()) << "a request without id";

  web_->state(R"({"messages":[{"id":"r7","kind":"log_report"},{"id":"q8","kind":"log_request"}],
                 "reply":{"send":{"code":500,"body":"busy"}}})");
  h.app().checkPendingLogRequests();
  EXPECT_EQ(sent("send").size(), 1u);
  EXPECT_TRUE(apptest::anyDiagnosticContains("support log auto-reply failed: busy"));
  web_->state(R"({"reply":{}})");
  h.app().checkPendingLogRequests();
  EXPECT_EQ(sent("send").size(), 2u) << "the failed answer's id was given back";
  EXPECT_TRUE(apptest::anyDiagnosticContains("support log auto-reply sent request=q8"));
}

TEST_F(SupportDesk, AutoReplyLoopChecksTheFirstThreeProfiles) {
  auto db = store("tok-a");
  for (const char* t : {"tok-b", "tok-c", "tok-d"}) {
    profiledb::ProfileInfo info;
    info.SupportURL = web_->url("/support");
    (void)db->SaveProfile("localhost:999", t, info);
  }
  app::App::Options o;
  o.supportAutoReply = true;
  o.supportFirstCheck = std::chrono::milliseconds(10);
  o.supportCheckEvery = std::chrono::hours(1);
  {
    AppHarness h(std::move(o), std::move(db));
    for (int i = 0; i < 400 && sent("list").size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }  // the loop stops with the application, its hour-long wait cut short
  std::set<std::string> keys;
  for (const auto& r : sent("list")) {
    keys.insert(std::string(boost::json::parse(r.at("body").as_string()).at("secret_key").as_string()));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"tok-a", "tok-b", "tok-c"}));
}

}  // namespace
