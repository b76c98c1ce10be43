// src/app/installed_apps.cpp
// Installed programs for the split-tunnel choice: the Uninstall entries of Windows, the
// desktop entries of a Linux desktop.
#include "app/installed_apps.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "common/text.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string_view trimBlanksAndQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

bool endsWithExe(std::string_view s) { return s.size() >= 4 && common::equalFold(s.substr(s.size() - 4), ".exe"); }

void sortByName(std::vector<InstalledApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return common::toLower(a.Name) < common::toLower(b.Name);
  });
}

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first word of an Exec line, with the desktop-entry quoting undone.
std::string execProgram(std::string_view exec) {
  exec = common::trimSpace(exec);
  std::string out;
  if (!exec.empty() && exec.front() == '"') {
    for (std::size_t i = 1; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out += exec[++i];
      } else if (exec[i] == '"') {
        break;
      } else {
        out += exec[i];
      }
    }
    return out;
  }
  const auto end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

std::optional<fs::path> resolveProgram(const std::string& prog) {
  if (prog.empty()) return std::nullopt;
  if (prog.find('/') != std::string::npos) {
    if (fs::path(prog).is_absolute() && regularFile(prog)) return fs::path(prog);
    return std::nullopt;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path cand = fs::path(std::string(dir)) / prog;
      if (cand.is_absolute() && regularFile(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct DesktopEntry {
  std::string name, exec, type;
  bool hidden = false;
};

DesktopEntry readDesktopEntry(const fs::path& file) {
  DesktopEntry e;
  std::ifstream in(file);
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    const auto t = common::trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      inMain = t == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = common::trimSpace(t.substr(0, eq));
    const auto value = std::string(common::trimSpace(t.substr(eq + 1)));
    if (key == "Name") e.name = value;
    else if (key == "Exec") e.exec = value;
    else if (key == "Type") e.type = value;
    else if ((key == "NoDisplay" || key == "Hidden") && value == "true") e.hidden = true;
  }
  return e;
}

}  // namespace

std::optional<std::string> uninstallExecutable(std::string_view displayIcon, const IsFile& isFile) {
  std::string_view s = common::trimSpace(displayIcon);
  if (const auto comma = s.rfind(','); comma != std::string_view::npos && comma > 2) s = s.substr(0, comma);
  s = trimBlanksAndQuotes(s);
  if (!endsWithExe(s)) return std::nullopt;
  std::string path(s);
  if (!isFile(path)) return std::nullopt;
  return path;
}

std::vector<InstalledApp> appsFromUninstallEntries(const std::vector<UninstallEntry>& entries, const IsFile& isFile) {
  std::vector<InstalledApp> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (!e.DisplayName || common::trimSpace(*e.DisplayName).empty()) continue;
    if (e.SystemComponent && *e.SystemComponent == 1) continue;
    if (e.ReleaseType) {
      const std::string rt = common::toLower(*e.ReleaseType);
      if (rt.find("update") != std::string::npos || rt.find("hotfix") != std::string::npos) continue;
    }
    if (!e.DisplayIcon) continue;
    auto exe = uninstallExecutable(*e.DisplayIcon, isFile);
    if (!exe) continue;
    std::string path = common::toLower(*exe);
    if (!seen.insert(path).second) continue;
    out.push_back({std::string(common::trimSpace(*e.DisplayName)), std::move(path), {}});
  }
  sortByName(out);
  return out;
}

std::vector<fs::path> xdgDataDirs() {
  std::vector<fs::path> dirs;
  if (const char* h = std::getenv("XDG_DATA_HOME"); h && *h) {
    dirs.emplace_back(h);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dirs.push_back(fs::path(home) / ".local" / "share");
  }
  const char* d = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = d && *d ? d : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (const auto dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(std::string(dir));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<InstalledApp> desktopEntryApps(const std::vector<fs::path>& dataDirs) {
  std::vector<InstalledApp> out;
  std::set<std::string> seen;
  for (const auto& dir : dataDirs) {
    std::error_code ec;
    const fs::path apps = dir / "applications";
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop" && regularFile(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());  // a stable order within one folder
    for (const auto& f : files) {
      const DesktopEntry e = readDesktopEntry(f);
      if (e.type != "Application" || e.hidden || common::trimSpace(e.name).empty()) continue;
      auto exe = resolveProgram(execProgram(e.exec));
      if (!exe) continue;
      std::string path = exe->lexically_normal().string();
      if (!seen.insert(path).second) continue;
      out.push_back({std::string(common::trimSpace(e.name)), std::move(path), {}});
    }
  }
  sortByName(out);
  return out;
}

InstalledApp pickedSplitApp(std::string_view chosen) {
  const auto t = common::trimSpace(chosen);
#ifdef _WIN32
  if (!endsWithExe(t)) return {};
  const fs::path p{std::string(t)};
  return {p.stem().string(), common::toLower(t), {}};
#else
  if (t.empty() || !regularFile(std::string(t))) return {};
  const fs::path p{std::string(t)};
  return {p.stem().string(), std::string(t), {}};
#endif
}

}  // namespace app
