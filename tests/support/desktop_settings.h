// tests/support/desktop_settings.h
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The gsettings tool with this process's environment (GSETTINGS_BACKEND, XDG_CONFIG_HOME);
// its output, errors included.
inline std::string gsettings(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("gsettings " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

inline std::string desktopProxyState() { return gsettings("list-recursively org.gnome.system.proxy"); }

// GIO's keyfile backend's file under configHome, without the empty groups a reset leaves
// behind (a group with no keys holds no setting).
inline std::string settingsKeyfile(const std::filesystem::path& configHome) {
  std::ifstream in(configHome / "glib-2.0" / "settings" / "keyfile", std::ios::binary);
  std::string out, group, line;
  bool keys = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      group = line + "\n";
      keys = false;
    } else if (!line.empty()) {
      if (!keys) out += group;
      keys = true;
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace testsupport
