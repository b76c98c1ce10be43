// The diagnostics ring and report, the page's stall lines, the installed programs and the
// split-tunnel file choice.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "app/diagnostics.h"
#include "common/text.h"
#include "app/installed_apps.h"
#include "app/ui_diagnostics.h"
#include "app_fixture.h"

namespace {

using apptest::AppHarness;
using apptest::TempHome;

// "2027-01-03T16:40:00.12Z": seconds, then up to nine fractional digits without trailing zeros.
bool isUTCStamp(std::string_view t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size() + 1 || t.back() != 'Z') return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  auto frac = t.substr(shape.size(), t.size() - shape.size() - 1);
  if (frac.empty()) return true;
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
  return frac.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// A ring line split into its number and message; number 0 when it is not of that form.
struct RingLine {
  int number = 0;
  std::string message;
};
RingLine ringLine(const std::string& l) {
  const auto hash = l.find(" #");
  const auto sp = l.find(' ', hash + 2);
  if (hash == std::string::npos || sp == std::string::npos || !isUTCStamp(std::string_view(l).substr(0, hash))) return {};
  return {std::stoi(l.substr(hash + 2, sp - hash - 2)), l.substr(sp + 1)};
}

std::vector<std::string> reportLines(const std::string& report) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < report.size()) {
    const auto nl = report.find('\n', at);
    out.push_back(report.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(Diagnostics, RingKeepsTheLast240AndResetStartsAgain) {
  (void)app::localTunnelDiagnostics("resetDiagnostics");
  for (int i = 2; i <= 300; ++i) app::appendLocalDiagnostic("line {}", i);
  const auto lines = reportLines(app::localTunnelDiagnostics(" diagnostics "));
  ASSERT_EQ(lines.size(), 4u + 240u);
  EXPECT_EQ(lines[0], "zr windows diagnostics");
  EXPECT_TRUE(lines[1].starts_with("time=") && isUTCStamp(lines[1].substr(5))) << lines[1];
  EXPECT_EQ(lines[2], "events=240/240");
  EXPECT_EQ(lines[3], "recent events:");
  auto first = ringLine(lines[4]);
  EXPECT_EQ(first.number, 61) << lines[4];
  EXPECT_EQ(first.message, "line 61");
  EXPECT_EQ(ringLine(lines.back()).number, 300) << lines.back();

  auto r = reportLines(app::localTunnelDiagnostics("resetDiagnostics"));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2], "events=1/240");
  auto only = ringLine(r[4]);
  EXPECT_EQ(only.number, 1) << r[4];
  EXPECT_EQ(only.message, "diagnostics reset");
}

TEST(Diagnostics, EveryLineHasItsConnectionKeysRedacted) {
  app::appendLocalDiagnostic("connect zr://node.example:443/abcdef0123 then VPN://n2.example/tok2 done");
  const auto lines = app::localDiagnostics();
  const std::string& last = lines.back();
  EXPECT_EQ(last.find("abcdef0123"), std::string::npos) << last;
  EXPECT_EQ(last.find("tok2"), std::string::npos) << last;
  EXPECT_NE(last.find("zr://node.example:443/"), std::string::npos) << "the server stays readable";
}

TEST(Diagnostics, BoundMethodsReportAndReset) {
  TempHome home;
  AppHarness h;
  app::appendLocalDiagnostic("before reset");
  auto r = h.call("TunnelDiagnostics");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(std::string(r.value.as_string()).find("before reset"), std::string::npos);
  r = h.call("ResetTunnelDiagnostics");
  ASSERT_TRUE(r.ok);
  const std::string text(r.value.as_string());
  EXPECT_EQ(text.find("before reset"), std::string::npos);
  EXPECT_NE(text.find("events=1/240\nrecent events:\n"), std::string::npos) << text;
}

TEST(UIStall, TokensKeepOnlyPlainASCII) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "-"},
           {"   ", "-"},
           {" Настройки сети ", "?"},
           {"support chat/Чат v2_b-3", "supportchatv2_b-3"},
           {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
           {"connected", "connected"},
       }) {
    EXPECT_EQ(app::uiToken(c.in), c.want) << c.in;
  }
}

TEST(UIStall, OneLinePerTwentySecondsWithTheSkippedCount) {
  app::resetUIStallState();
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  app::UIStallReport r{3, 250, 600, "Главная home", "connected", true};
  EXPECT_FALSE(app::uiStallLine({0, 9, 9, "x", "y", true}, "vpn", t0)) << "no long tasks, nothing to say";
  auto first = app::uiStallLine(r, "vpn", t0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("ui long tasks: n=3 max=250ms total=600ms section=home ui_status=connected series=vpn | "))
      << *first;
  EXPECT_FALSE(app::uiStallLine(r, "vpn", t0 + 19s));
  r.Visible = false;
  r.Count = 5'000'000;
  r.MaxMs = -4;
  auto next = app::uiStallLine(r, "disconnected", t0 + 20s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with("ui long tasks: n=1000000 max=0ms total=600ms section=home ui_status=connected hidden "
                                "series=disconnected skipped_reports=1 | "))
      << *next;
  EXPECT_NE(next->find("threads="), std::string::npos) << *next;
}

TEST(UIStall, BoundReportWritesTheLine) {
  app::resetUIStallState();
  TempHome home;
  AppHarness h;
  auto r = h.call("ReportUIStall", R"({"count":2,"max_ms":120,"total_ms":200,"section":"news","status":"idle","visible":true})");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_TRUE(apptest::anyDiagnosticContains("ui long tasks: n=2 max=120ms total=200ms section=news ui_status=idle series=disconnected | "));
}

TEST(InstalledApps, UninstallEntriesAsTheRegistryHoldsThem) {
  const std::set<std::string> files{R"(C:\Program Files\Tor\tor.exe)", R"(C:\Apps\Zed.EXE)", R"(C:\Apps\b.exe)",
                                    R"(C:\x.exe)"};
  const app::IsFile isFile = [&](const std::string& p) { return files.count(p) > 0; };
  struct Case {
    std::string icon;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("C:\Program Files\Tor\tor.exe",0)", R"(C:\Program Files\Tor\tor.exe)"},
           {R"( C:\Apps\Zed.EXE , -101 )", R"(C:\Apps\Zed.EXE)"},
           {R"(C:\x.exe)", R"(C:\x.exe)"},
           {R"(C:\x.exe,1)", R"(C:\x.exe)"},
           {R"(C:\Apps\b.ico,0)", std::nullopt},
           {R"(C:\Apps\missing.exe)", std::nullopt},
       }) {
    EXPECT_EQ(app::uninstallExecutable(c.icon, isFile), c.want) << c.icon;
  }

  using E = app::UninstallEntry;
  const std::vector<E> entries{
      {"Zed", {}, {}, R"(C:\Apps\Zed.EXE,0)"},
      {" Tor Browser ", 0u, {}, R"("C:\Program Files\Tor\tor.exe",0)"},
      {"Hidden", 1u, {}, R"(C:\Apps\b.exe)"},
      {"Patch", {}, "Security HotFix", R"(C:\Apps\b.exe)"},
      {"Upd", {}, "Update Rollup", R"(C:\Apps\b.exe)"},
      {"   ", {}, {}, R"(C:\Apps\b.exe)"},
      {{}, {}, {}, R"(C:\Apps\b.exe)"},
      {"beta", {}, "Application", R"(C:\Apps\b.exe)"},
      {"Zed again", {}, {}, R"(c:\apps\zed.exe)"},
  };
  const app::IsFile anyCase = [&](const std::string& p) {
    for (const auto& f : files) {
      if (common::equalFold(f, p)) return true;
    }
    return false;
  };
  const auto apps = app::appsFromUninstallEntries(entries, anyCase);
  EXPECT_EQ(apps, (std::vector<app::InstalledApp>{{"beta", R"(c:\apps\b.exe)", ""},
                                                  {"Tor Browser", R"(c:\program files\tor\tor.exe)", ""},
                                                  {"Zed", R"(c:\apps\zed.exe)", ""}}));
}

#ifndef _WIN32
TEST(InstalledApps, DesktopEntriesOfTheDataFolders) {
  TempHome home;
  const auto root = home.root();
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"tool", "other"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
  }
  const auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(root / "home/applications/tool.desktop",
        "[Desktop Entry]\nType=Application\nName=Tool\nName[ru]=Инструмент\nExec=\"" + (bin / "tool").string() + "\" %U\n");
  write(root / "home/applications/sub/hidden.desktop",
        "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\nExec=" + (bin / "other").string() + "\n");
  write(root / "sys/applications/tool.desktop",
        "[Desktop Entry]\nType=Application\nName=Tool (system)\nExec=" + (bin / "tool").string() + "\n");
  write(root / "sys/applications/other.desktop",
        "[Desktop Action x]\nExec=/nonexistent\n[Desktop Entry]\nType=Application\nName=another\nExec=other --flag\n");
  write(root / "sys/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://x\n");
  write(root / "sys/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=/nonexistent/app\n");

  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  testsupport::setEnv("PATH", bin.string());
  const auto apps = app::desktopEntryApps({root / "home", root / "sys"});
  EXPECT_EQ(apps, (std::vector<app::InstalledApp>{{"another", (bin / "other").string(), ""},
                                                  {"Tool", (bin / "tool").string(), ""}}));

  // The bound method lists the XDG data folders of the environment, as the page sees it.
  testsupport::setEnv("XDG_DATA_HOME", (root / "home").string());
  testsupport::setEnv("XDG_DATA_DIRS", (root / "sys").string());
  AppHarness h;
  auto r = h.call("ListInstalledApps");
  testsupport::setEnv("PATH", savedPath);
  testsupport::unsetEnv("XDG_DATA_HOME");
  testsupport::unsetEnv("XDG_DATA_DIRS");
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(boost::json::serialize(r.value), R"([{"name":"another","path":")" + (bin / "other").string() +
                                                 R"("},{"name":"Tool","path":")" + (bin / "tool").string() + R"("}])");
}
#endif

TEST(SplitPick, FileDialogAnswers) {
  TempHome home;
  std::string answer;
  std::vector<std::string> asked;
  app::App::Options o;
  o.ports.openFileDialog = [&](std::string_view title, std::string_view label,
                               std::string_view pattern) -> common::Result<std::string> {
    asked.push_back(std::string(title) + "|" + std::string(label) + "|" + std::string(pattern));
    if (answer == "fail") return common::Error("dialog failed");
    return answer;
  };
  AppHarness h(std::move(o));
  const auto exe = home.root() / "Mail Client.bin";
  std::ofstream(exe) << "x";
  struct Case {
    std::string answer, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"({"name":"","path":""})"},
           {"fail", R"({"name":"","path":""})"},
           {(home.root() / "missing").string(), R"({"name":"","path":""})"},
#ifndef _WIN32
           {"  " + exe.string() + " ", R"({"name":"Mail Client","path":")" + exe.string() + R"("})"},
#endif
       }) {
    answer = c.answer;
    auto r = h.call("PickSplitApp", R"("Выберите программу","Программы")");
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(boost::json::serialize(r.value), c.want) << c.answer;
  }
  EXPECT_EQ(asked.at(0).substr(0, asked[0].rfind('|')), "Выберите программу|Программы");

  // Without a dialog there is nothing to choose from.
  AppHarness bare;
  auto r = bare.call("PickSplitApp", R"("t","f")");
  EXPECT_EQ(boost::json::serialize(r.value), R"({"name":"","path":""})");
}

}  // namespace
