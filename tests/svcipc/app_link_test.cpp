// The application's choice between the service and this process, and the series' hold IDs.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tunnel_service.h"
#include "client/killswitch.h"
#include "platform/linux/unix_pipe.h"
#include "scripted_service.h"

namespace {

// 24 lower-case hexadecimal digits (std::regex trips GCC 12's maybe-uninitialized warning).
bool isLowerHex24(const std::string& s) {
  // The length is tested first, so an empty ID fails here instead of passing all_of, which is true
  // for an empty range.
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

using svctest::ScriptedService;
using svctest::TempDir;
using svctest::writeLine;

// Connect succeeds and Query reports the missing service, so the link learns of it from the state
// query. A Start call would put "not expected" into the error text and fail the comparison with
// the hint.
class NotInstalled : public svcipc::ServiceManager {
 public:
  common::Status Connect() override { return {}; }
  common::Result<State> Query() override { return svcipc::ErrServiceNotInstalled; }
  common::Status Start() override { return common::Error("not expected"); }
};

TEST(ServiceLink, SeriesHoldKeepsOneIDAndIsReleasedOnce) {
  TempDir dir;
  const std::string path = (dir.path() / "ostrell.sock").string();
  ScriptedService svc(path, [](svcipc::Conn& conn, const svcipc::Request& r) {
    // The run gets a final failure, while ping and release_hold share the plain ok. A failed run
    // must still leave the series on the service.
    writeLine(conn, r.Op == "run" ? R"({"kind":"done","error":"node gone"})" : R"({"kind":"ok"})");
  });
  const app::ServiceLink link{platform::linuxos::unixPipeDialer(path), std::make_shared<NotInstalled>(), [] { return true; }};
  auto hold = std::make_shared<client::AdapterHold>();
  client::Options o;
  o.ConnectionString = "vpn://h:1/t";
  o.KillSwitch = hold;
  EXPECT_FALSE(app::seriesUsesService(hold));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(app::runDesktopTunnel({}, o, link).error().message(), "node gone");
  }
  // The answer turns true once a run has gone to the service and false again after Release, so it
  // follows the life of the hold and not the result of a run.
  EXPECT_TRUE(app::seriesUsesService(hold));
  hold->Release();
  // The second Release must send nothing: the list below holds a single release_hold.
  hold->Release();
  EXPECT_FALSE(app::seriesUsesService(hold));

  const auto reqs = svc.requests();
  std::vector<std::string> ops;
  for (const auto& r : reqs) ops.push_back(r.Op);
  EXPECT_EQ(ops, (std::vector<std::string>{"ping", "run", "ping", "run", "release_hold"}));
  // Stops the test here, because the checks below index up to reqs[4].
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_TRUE(isLowerHex24(reqs[1].HoldID)) << reqs[1].HoldID;
  // Both runs and the release carry the same hold ID, while each run gets a run ID of its own.
  EXPECT_EQ(reqs[3].HoldID, reqs[1].HoldID);
  EXPECT_EQ(reqs[4].HoldID, reqs[1].HoldID);
  EXPECT_NE(reqs[1].RunID, reqs[3].RunID);
  EXPECT_TRUE(reqs[1].Options->KillSwitch);
}

TEST(ServiceLink, NoServiceInstalled) {
  TempDir dir;  // nothing listens here
  const auto dial = platform::linuxos::unixPipeDialer((dir.path() / "ostrell.sock").string());
  const std::string hint =
      "служба ostrell не установлена: переустановите приложение (права администратора понадобятся один раз, при "
      "установке) или запустите его от имени администратора";
  struct Case {
    bool admin;
    bool usedService;
    bool wantHandled;
  };
  // An administrator with a fresh hold gets handled=false and may run in this process. Without
  // those rights the link handles the call and returns the hint. An administrator whose series
  // already used the service gets the error too, so a series does not change sides halfway.
  for (const auto& c : std::vector<Case>{{true, false, false}, {false, false, true}, {true, true, true}}) {
    const app::ServiceLink link{dial, std::make_shared<NotInstalled>(), [&] { return c.admin; }};
    client::Options o;
    auto hold = std::make_shared<client::AdapterHold>();
    o.KillSwitch = hold;
    // Called for its side effect: asking for the remote ID marks this hold's series as one that
    // uses the service.
    if (c.usedService) (void)app::remoteHoldID(hold, dial);
    auto [handled, st] = app::runTunnelViaService({}, o, link);
    EXPECT_EQ(handled, c.wantHandled) << c.admin << c.usedService;
    if (c.wantHandled) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), hint);
      // The text is replaced by the longer hint, yet the error must still match its kind, since
      // callers test the kind and not the words.
      EXPECT_TRUE(common::Is(st.error(), svcipc::ErrServiceNotInstalled));
    }
    hold->Release();
  }
}

}  // namespace
