// tests/profiledb/temp_home.h
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "profiledb/records_json.h"
#include "support/test_support.h"

namespace profiledb {

// Records print as their JSON in failure messages.
inline void PrintTo(const Profile& p, std::ostream* os) { *os << encodeProfile(p); }
// Encodes a throwaway Profile that holds only these settings, then prints just their object out of
// the resulting text.
inline void PrintTo(const ClientRoutingSettings& s, std::ostream* os) {
  Profile p;
  p.ClientRouting = s;
  const std::string text = encodeProfile(p);
  // The encoder must write this key, since substr throws std::out_of_range when find returns npos.
  // The piece ends at the first closing brace, so an object nested in the settings would cut it
  // short.
  const auto at = text.find("\"clientRouting\":");
  *os << text.substr(at, text.find('}', at) - at + 1);
}

}  // namespace profiledb

namespace profiledb_test {

// A private configuration directory for one test: XDG_CONFIG_HOME (%AppData% on Windows)
// points into a fresh temporary folder while the object lives.
class TempHome {
 public:
  TempHome() {
    root_ = testsupport::makeTempDir("profiledb");
    // Copied before setEnv, because the pointer from getenv may not survive a change to the
    // variable. If it was unset, saved_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(testsupport::kConfigHomeVar)) saved_ = old;
    testsupport::setEnv(testsupport::kConfigHomeVar, (root_ / "config").string());
  }
  ~TempHome() {
    if (saved_) testsupport::setEnv(testsupport::kConfigHomeVar, *saved_);
    else testsupport::unsetEnv(testsupport::kConfigHomeVar);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir() const { return root_ / "config" / "ZR VPN"; }
  std::filesystem::path file() const { return dir() / "profiles.db.json"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

// A file that can't be opened reads as "", just like an empty one.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace profiledb_test
