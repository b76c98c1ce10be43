// The Wintun library check on crafted PE headers in scratch folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "wintunnel/preflight.h"
#ifdef _WIN32
#include "common/win32.h"
#endif

namespace {

namespace fs = std::filesystem;
using wintunnel::peMachine;

// A minimal PE image: DOS header with e_lfanew, then "PE\0\0" and the machine type.
std::vector<std::uint8_t> peImage(std::uint16_t machine, std::uint32_t peOffset = 0x80) {
  std::vector<std::uint8_t> b(peOffset + 24, 0);
  b[0] = 'M';
  b[1] = 'Z';
  for (int i = 0; i < 4; ++i) b[60 + i] = static_cast<std::uint8_t>(peOffset >> (8 * i));
  b[peOffset] = 'P';
  b[peOffset + 1] = 'E';
  b[peOffset + 4] = static_cast<std::uint8_t>(machine);
  b[peOffset + 5] = static_cast<std::uint8_t>(machine >> 8);
  return b;
}

class Scratch {
 public:
  Scratch() : dir_(fs::temp_directory_path() / ("ostrell-wintun-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path path(const char* name) const { return dir_ / name; }
  fs::path write(const char* name, const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir_ / name;
  }
  std::vector<std::uint8_t> read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(PeMachine, ReadsTheMachineTypeOrZero) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint16_t want;
  };
  auto noMZ = peImage(0x8664);
  noMZ[0] = 'X';
  auto badSignature = peImage(0x8664);
  badSignature[0x80 + 3] = 1;
  const auto full = peImage(0x8664);
  const std::vector<std::uint8_t> shortDos(full.begin(), full.begin() + 63);
  auto truncatedPE = peImage(0x8664);
  truncatedPE.resize(0x80 + 5);
  for (const auto& c : std::vector<Case>{
           {"amd64", peImage(0x8664), 0x8664},
           {"x86", peImage(0x014c), 0x014c},
           {"arm64, header right after the DOS header", peImage(0xaa64, 64), 0xaa64},
           {"no MZ", noMZ, 0},
           {"PE signature without two zero bytes", badSignature, 0},
           {"file shorter than the DOS header", shortDos, 0},
           {"PE header cut short", truncatedPE, 0},
           {"header offset past the end", peImage(0x8664, 0x80), 0},
       }) {
    Scratch s;
    auto bytes = c.bytes;
    if (std::string(c.what) == "header offset past the end") bytes[61] = 0x7f;
    EXPECT_EQ(peMachine(s.write("x.dll", bytes)), c.want) << c.what;
  }
  EXPECT_EQ(peMachine("/nonexistent/wintun.dll"), 0);
}

#ifdef _WIN32
TEST(PeMachine, ThisProgramAndTheSystemsOwnLibraries) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(peMachine(self), wintunnel::kMachineAMD64) << "the test program as the toolchain linked it";
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(peMachine(std::filesystem::path(system) / "kernel32.dll"), wintunnel::kMachineAMD64);
}
#endif

TEST(CheckWintunLibrary, UsesReplacesOrRejects) {
  const auto embedded = peImage(wintunnel::kMachineAMD64);
  const std::string wantError =
      "no amd64-compatible wintun.dll was found or could be extracted next to the client "
      "executable; run from a writable folder or place the signed amd64 Wintun DLL next to the "
      "app";

  {  // nothing there: the embedded copy is written
    Scratch s;
    fs::create_directories(s.path("app"));
    EXPECT_TRUE(wintunnel::checkWintunLibrary({s.path("app"), s.path("sys"), embedded}));
    EXPECT_EQ(s.read("app/wintun.dll"), embedded);
  }
  {  // an x86 copy next to the executable is replaced
    Scratch s;
    s.write("app/wintun.dll", peImage(0x014c));
    EXPECT_TRUE(wintunnel::checkWintunLibrary({s.path("app"), s.path("sys"), embedded}));
    EXPECT_EQ(s.read("app/wintun.dll"), embedded);
  }
  {  // a link at the name is replaced, never written through
    Scratch s;
    const auto users = s.write("users-file", peImage(0x014c));
    fs::create_directories(s.path("app"));
    std::error_code ec;
    fs::create_symlink(users, s.path("app/wintun.dll"), ec);
#ifdef _WIN32
    // Making a link needs a privilege on Windows, and Wine has none to make.
    if (ec) std::printf("skipped the planted link: %s\n", ec.message().c_str());
#else
    ASSERT_FALSE(ec) << ec.message();
#endif
    if (!ec) {
      EXPECT_TRUE(wintunnel::checkWintunLibrary({s.path("app"), s.path("sys"), embedded}));
      EXPECT_EQ(s.read("users-file"), peImage(0x014c));
      EXPECT_FALSE(fs::is_symlink(s.path("app/wintun.dll")));
      EXPECT_EQ(s.read("app/wintun.dll"), embedded);
    }
  }
  {  // a usable copy is left as it is
    Scratch s;
    auto own = peImage(wintunnel::kMachineAMD64, 0x100);
    s.write("app/wintun.dll", own);
    EXPECT_TRUE(wintunnel::checkWintunLibrary({s.path("app"), s.path("sys"), embedded}));
    EXPECT_EQ(s.read("app/wintun.dll"), own);
  }
  // A folder nothing can be written to (it does not exist; root ignores permissions).
  {
    Scratch s;
    auto st = wintunnel::checkWintunLibrary({s.path("gone"), s.path("sys"), embedded});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), wantError);
    s.write("sys/wintun.dll", peImage(0x014c));
    EXPECT_FALSE(wintunnel::checkWintunLibrary({s.path("gone"), s.path("sys"), embedded}))
        << "System32 copy of the wrong machine";
    s.write("sys/wintun.dll", embedded);
    EXPECT_TRUE(wintunnel::checkWintunLibrary({s.path("gone"), s.path("sys"), embedded}));
  }
  {  // a broken embedded copy never counts as success
    Scratch s;
    s.write("app/wintun.dll", peImage(0x014c));
    EXPECT_FALSE(wintunnel::checkWintunLibrary({s.path("app"), s.path("sys"), peImage(0x014c)}));
  }
}

}  // namespace
