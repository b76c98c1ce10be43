// The desktop program's Windows integration against Wine's real registry, named objects and
// processes; only schtasks, which Wine cannot answer for, is a fake where its answers matter.
#include <gtest/gtest.h>

#include "common/win32.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics.h"
#include "platform/windows/desktop_integration.h"
#include "platform/windows/win_util.h"

namespace {

namespace pw = platform::windows;
using platform::windows::narrow;
using platform::windows::widen;

// Reads a string value under HKEY_CURRENT_USER; a null name means the key's default value. A
// missing key, a missing value or one of another type gives nullopt, while an existing empty
// string gives "", and the tests rely on that difference.
std::optional<std::wstring> readString(const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The first call reports the size in bytes, terminator included, hence the division.
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, out.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Cuts off the terminator the size counted: an empty value arrives as one character and ends
  // with length 0.
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

// Sets the autostart value directly, creating the key if need be. It has to return void because
// ASSERT_EQ returns from the function it is in, and such a failure does not by itself stop the
// calling test.
void writeRun(const std::wstring& data) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, pw::kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(k, pw::kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k);
}

// Removes only this program's value and leaves other entries of the Run key alone. If the key
// cannot be opened the function simply returns.
void clearRun() {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, pw::kRunKey, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
  ::RegDeleteValueW(k, pw::kRunValue);
  ::RegCloseKey(k);
}

// The diagnostic messages without time and number, so they can be compared literally. The line
// that the reset itself leaves behind is dropped.
std::vector<std::string> diagnosticsSince() {
  auto lines = app::localDiagnostics();
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // "<time> #<n> <message>"
    const auto at = l.find(' ', l.find('#'));
    // A line without '#' also ends up with npos, because a search starting at npos finds nothing,
    // and is skipped.
    if (at != std::string::npos && l.substr(at + 1) != "diagnostics reset") out.push_back(l.substr(at + 1));
  }
  return out;
}

// Runs the probe program and turns the outcome back into an exit status: 0 on success, the number
// after "exit status " in the error text otherwise, and -1 when the text has none, as when the
// program did not start.
int runProbe(const std::vector<std::wstring>& args) {
  auto st = pw::runHidden(widen(OSTRELL_DESKTOP_PROBE), args);
  if (st) return 0;
  const std::string text = st.error().message();
  const auto at = text.rfind("exit status ");
  // 12 is the length of "exit status ", so a text ending in "exit status 64" yields 64.
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 12));
}

// The probe's `running` mode exits with 0 when it sees the marker and 1 when it does not. Asking
// from a second process shows that the marker is visible beyond its holder.
TEST(AppRunning, TheMarkerIsSeenFromASecondProcessWhileHeld) {
  // The process id keeps test runs going on at the same time from seeing each other's marker.
  const std::wstring name = L"Local\\OstrellTest" + std::to_wstring(::GetCurrentProcessId());
  EXPECT_EQ(runProbe({L"running", name}), 1) << "no marker yet";
  {
    // The inner scope ends the marker's life before the last probe below.
    auto mark = pw::markAppRunning(name.c_str());
    ASSERT_TRUE(mark) << mark.error().message();
    EXPECT_EQ(runProbe({L"running", name}), 0) << "another process sees the marker";
    // The holder's own process gets the same answer, so a caller must not hold the marker itself
    // when it wants to know about others.
    auto again = pw::appRunningElsewhere(name.c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
  EXPECT_EQ(runProbe({L"running", name}), 1) << "the marker goes with its holder";

  // The product's own name, as the restore-only run asks for it.
  auto mark = pw::markAppRunning();
  ASSERT_TRUE(mark);
  EXPECT_EQ(runProbe({L"running", L"Local\\OstrellAppRunning"}), 0);
}

// The probe's `args` mode writes the arguments it received to a file, one per line, and the test
// compares them with what was sent.
TEST(RunHidden, ArgumentsArriveWholeAndTheExitStatusIsTheResult) {
  const auto out = std::filesystem::temp_directory_path() / ("ostrell-args-" + std::to_string(::GetCurrentProcessId()));
  // Each argument strains the quoting of a Windows command line: spaces, inner quotes, a trailing
  // backslash that would escape a closing quote, an empty argument that could vanish, and
  // backslashes right before a quote.
  const std::vector<std::wstring> args{L"Ostrell Autostart", L"/f", L"say \"hi\"", L"C:\\dir with space\\", L"",
                                       L"back\\\\slash\\\"q"};
  std::vector<std::wstring> call{L"args", out.wstring()};
  call.insert(call.end(), args.begin(), args.end());
  ASSERT_TRUE(pw::runHidden(widen(OSTRELL_DESKTOP_PROBE), call));
  std::ifstream in(out, std::ios::binary);
  std::vector<std::wstring> got;
  // Reading line by line works only while no argument contains a line break.
  for (std::string line; std::getline(in, line);) got.push_back(widen(line));
  in.close();
  std::filesystem::remove(out);
  EXPECT_EQ(got, args);

  // The probe's answer to an unknown mode, which shows that a status other than 0 and 1 comes
  // through unchanged.
  EXPECT_EQ(runProbe({L"no-such-mode"}), 64);
  auto missing = pw::runHidden(L"ostrell-no-such-program", {});
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix: the error must begin with the name of the program
  // that could not be run.
  EXPECT_EQ(missing.error().message().rfind("ostrell-no-such-program: ", 0), 0u) << missing.error().message();
  // Wine's own schtasks refuses to delete a task that does not exist.
  auto st = pw::runSchtasks({L"/delete", L"/tn", L"Ostrell Test No Such Task", L"/f"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("schtasks: exit status"), std::string::npos) << st.error().message();
}

// What the loader makes of the desktop program's manifest, in a program that carries it.
TEST(Manifest, UTF8CodePageAndPerMonitorDPIAwareness) {
  const auto out = std::filesystem::temp_directory_path() / ("ostrell-settings-" + std::to_string(::GetCurrentProcessId()));
  // The loader applies a manifest when a process starts, so the values are read in a probe process
  // and passed back as one line of text.
  ASSERT_TRUE(pw::runHidden(widen(OSTRELL_DESKTOP_PROBE), {L"settings", out.wstring()}));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  in.close();
  std::filesystem::remove(out);
  EXPECT_EQ(line, "acp=65001 dpi=2") << "UTF-8 and DPI_AWARENESS_PER_MONITOR_AWARE";
}

// Registers two locations in turn. The second pass finds the first one's entries in place and must
// overwrite them, as after the program has been moved.
TEST(URLScheme, TheEntriesFollowTheExecutable) {
  for (const std::wstring exe : {L"C:\\Program Files\\Ostrell\\ostrell.exe", L"D:\\moved here\\ostrell.exe"}) {
    SCOPED_TRACE(narrow(exe));
    ASSERT_TRUE(pw::registerURLScheme(exe));
    EXPECT_EQ(readString(L"Software\\Classes\\zr", nullptr), L"URL:zr Protocol");
    // Windows recognises a URL scheme by the presence of this value, so it must exist and be
    // empty; nullopt would fail here.
    EXPECT_EQ(readString(L"Software\\Classes\\zr", L"URL Protocol"), L"");
    EXPECT_EQ(readString(L"Software\\Classes\\zr\\DefaultIcon", nullptr), exe + L",0");
    // Both parts are quoted, so a path with spaces stays one argument and so does the URL put in
    // for %1.
    EXPECT_EQ(readString(L"Software\\Classes\\zr\\shell\\open\\command", nullptr), L"\"" + exe + L"\" \"%1\"");
  }
  EXPECT_FALSE(pw::registerURLScheme(std::filesystem::path{}));
}

// schtasks as far as the autostart needs it: one task that may or may not be deletable.
struct FakeSchtasks {
  bool task = false;
  bool deletable = true;
  std::vector<std::wstring> calls;

  // The returned function keeps a pointer to this object, so the fake must outlive every Autostart
  // using it. Assigning a new state to the same object takes effect for runners already handed
  // out.
  pw::SchtasksRunner runner() {
    return [this](const std::vector<std::wstring>& args) -> common::Status {
      std::wstring line;
      for (const auto& a : args) line += (line.empty() ? L"" : L" ") + a;
      calls.push_back(line);
      // The task name must be the third argument, as in "/query /tn <name>". Calls about another
      // task fail like those about a missing one.
      if (args.size() < 3 || args[2] != pw::kLegacyAutostartTask) return common::Error("schtasks: exit status 1");
      if (args[0] == L"/query") return task ? common::Status{} : common::Error("schtasks: exit status 1");
      if (args[0] == L"/delete") {
        if (!task) return common::Error("schtasks: exit status 1");
        // Same text as for a missing task, so the caller cannot tell the two apart from the
        // message.
        if (!deletable) return common::Error("schtasks: exit status 1");
        task = false;
        return {};
      }
      return common::Error("schtasks: exit status 1");
    };
  }
};

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use the user's real Run key, so the value is cleared before and after each one.
    clearRun();
    (void)app::localTunnelDiagnostics("resetDiagnostics");
  }
  void TearDown() override { clearRun(); }
  const std::wstring exe = L"C:\\Users\\me\\AppData\\Local\\Ostrell\\ostrell.exe";
  // The exact text expected in the Run value: the quoted path, then the switch.
  const std::wstring command = L"\"" + exe + L"\" --startup";
};

// Each case sets up a Run value and a task, runs migrate() once and checks what is left of both,
// whether autostart counts as on, and which diagnostics were written.
TEST_F(Autostart, MigrationAtStartUp) {
  struct Case {
    const char* name;
    std::optional<std::wstring> run;  // the Run value before
    bool task, deletable;
    std::optional<std::wstring> runAfter;
    bool taskAfter, enabledAfter;
    std::vector<std::string> lines;
  };
  // An existing task leads to the current command in the Run value even if the task cannot be
  // deleted; then both remain and a diagnostic says why. A Run value with an old path is rewritten
  // without a message, and a blank one is left as it is and counts as off.
  const std::vector<Case> cases = {
      {"nothing to migrate", std::nullopt, false, true, std::nullopt, false, false, {}},
      {"a blank Run value is off", L"  ", false, true, L"  ", false, false, {}},
      {"the task alone moves to the Run value", std::nullopt, true, true, command, false, true,
       {"autostart migrated from scheduled task to Run key"}},
      {"a task that needs elevation stays", std::nullopt, true, false, command, true, true,
       {"autostart: legacy scheduled task kept (needs elevation to delete): schtasks: exit status 1"}},
      {"a moved executable repairs the Run value", L"\"D:\\old place\\ostrell.exe\" --startup", false, true, command,
       false, true, {}},
      {"both forms end as the Run value", L"\"D:\\old\\ostrell.exe\" --startup", true, true, command, false, true,
       {"autostart migrated from scheduled task to Run key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so every case has to clear the registry value and the
    // diagnostics itself.
    clearRun();
    (void)app::localTunnelDiagnostics("resetDiagnostics");
    if (c.run) writeRun(*c.run);
    FakeSchtasks tasks{c.task, c.deletable, {}};
    pw::Autostart autostart(exe, tasks.runner());
    autostart.migrate();
    EXPECT_EQ(readString(pw::kRunKey, pw::kRunValue), c.runAfter);
    EXPECT_EQ(tasks.task, c.taskAfter);
    EXPECT_EQ(autostart.enabled(), c.enabledAfter);
    EXPECT_EQ(diagnosticsSince(), c.lines);
  }
}

TEST_F(Autostart, OnWritesTheRunValueAndOffRemovesBothForms) {
  FakeSchtasks tasks{true, true, {}};
  pw::Autostart autostart(exe, tasks.runner());
  ASSERT_TRUE(autostart.set(true));
  EXPECT_EQ(readString(pw::kRunKey, pw::kRunValue), command);
  // Forgets the calls made by set(true), so the check below covers enabled() alone.
  tasks.calls.clear();
  EXPECT_TRUE(autostart.enabled());
  EXPECT_TRUE(tasks.calls.empty()) << "the Run value answers without schtasks";

  ASSERT_TRUE(autostart.set(false));
  EXPECT_EQ(readString(pw::kRunKey, pw::kRunValue), std::nullopt);
  EXPECT_FALSE(tasks.task);
  EXPECT_FALSE(autostart.enabled());
  // With the Run value gone, enabled() has to ask schtasks, and that query is the last call
  // recorded.
  EXPECT_EQ(tasks.calls.back(), L"/query /tn Ostrell Autostart");

  // Off never fails, even when the task cannot go; it then still counts as on.
  tasks = FakeSchtasks{true, false, {}};
  // The same Autostart object is still in use, and its runner now sees the replaced fake with a
  // task that cannot be deleted.
  writeRun(command);
  EXPECT_TRUE(autostart.set(false));
  EXPECT_EQ(readString(pw::kRunKey, pw::kRunValue), std::nullopt);
  EXPECT_TRUE(autostart.enabled());
  // The deletion must have been tried, even though its failure is not reported by set(false).
  EXPECT_NE(std::find(tasks.calls.begin(), tasks.calls.end(), L"/delete /tn Ostrell Autostart /f"), tasks.calls.end());
  EXPECT_TRUE(autostart.removeLegacyRunEntry()) << "removing a missing value succeeds";

  // Without an executable path there is no command to write, so switching on must fail.
  auto noExe = pw::Autostart(std::filesystem::path{}, tasks.runner()).set(true);
  EXPECT_FALSE(noExe);
}

}  // namespace
