// The Wintun library check on crafted PE headers in scratch folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "common/crypto.h"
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

// The signature verdicts of a fake publisher check: which files it calls signed, and how
// often it was asked.
struct FakeSignatures {
  std::set<fs::path> signedFiles;
  int asked = 0;
  wintunnel::SignatureCheck check() {
    return [this](const fs::path& p) {
      ++asked;
      return signedFiles.count(p) != 0;
    };
  }
};

wintunnel::Sha256 hashOf(const std::vector<std::uint8_t>& b) { return common::sha256(b); }

TEST(JudgeWintun, ShippedBytesOrPublisherSignatureOnly) {
  using V = wintunnel::WintunVerdict;
  const auto shipped = peImage(wintunnel::kMachineAMD64);
  const auto other = peImage(wintunnel::kMachineAMD64, 0x100);  // amd64, different bytes
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    std::optional<wintunnel::Sha256> shippedHash;
    bool isSigned;
    V want;
    int wantAsked;
  };
  for (const auto& c : std::vector<Case>{
           {"the shipped copy, no signature asked", shipped, hashOf(shipped), false, V::Shipped, 0},
           {"other bytes with the publisher's signature", other, hashOf(shipped), true, V::Signed, 1},
           {"other bytes, unsigned: a planted library", other, hashOf(shipped), false, V::Untrusted, 1},
           {"no shipped hash in the build: signed", other, std::nullopt, true, V::Signed, 1},
           {"no shipped hash in the build: unsigned", shipped, std::nullopt, false, V::Untrusted, 1},
           {"x86, even signed", peImage(0x014c), std::nullopt, true, V::NotAMD64, 0},
           {"not a PE image", std::vector<std::uint8_t>(100, 'M'), std::nullopt, true, V::NotAMD64, 0},
       }) {
    int asked = 0;
    const auto v = wintunnel::judgeWintun(c.image, c.shippedHash, [&] {
      ++asked;
      return c.isSigned;
    });
    EXPECT_EQ(v, c.want) << c.what;
    EXPECT_EQ(asked, c.wantAsked) << c.what;
  }
  EXPECT_EQ(wintunnel::judgeWintun(other, std::nullopt, nullptr), V::Untrusted)
      << "without a signature check nothing counts as signed";
}

TEST(CheckWintunLibrary, LoadsOnlyTheShippedOrASignedCopy) {
  const auto embedded = peImage(wintunnel::kMachineAMD64);
  const auto planted = peImage(wintunnel::kMachineAMD64, 0x100);
  const std::string wantError =
      "no amd64-compatible wintun.dll was found or could be extracted next to the client "
      "executable; run from a writable folder or place the signed amd64 Wintun DLL next to the "
      "app";
  // A build that ships its copy, and one that ships none (only signed files count).
  auto shipping = [&](const Scratch& s, FakeSignatures& sig) {
    return wintunnel::WintunPlaces{s.path("app"), s.path("sys"), embedded, hashOf(embedded),
                                   sig.check()};
  };
  auto bare = [&](const Scratch& s, FakeSignatures& sig) {
    return wintunnel::WintunPlaces{s.path("app"), s.path("sys"), {}, std::nullopt, sig.check()};
  };

  {  // nothing there: the embedded copy is written and its full path returned
    Scratch s;
    FakeSignatures sig;
    fs::create_directories(s.path("app"));
    auto got = wintunnel::checkWintunLibrary(shipping(s, sig));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.path("app/wintun.dll"));
    EXPECT_EQ(s.read("app/wintun.dll"), embedded);
  }
  {  // an unsigned amd64 library planted next to the executable is replaced by the shipped copy
    Scratch s;
    FakeSignatures sig;
    s.write("app/wintun.dll", planted);
    auto got = wintunnel::checkWintunLibrary(shipping(s, sig));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(s.read("app/wintun.dll"), embedded);
  }
  {  // ... and without a shipped copy it is refused, left alone, and named in the error
    Scratch s;
    FakeSignatures sig;
    s.write("app/wintun.dll", planted);
    auto got = wintunnel::checkWintunLibrary(bare(s, sig));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              wantError + " (refused: " + (s.path("app") / "wintun.dll").string() +
                  " is neither the shipped copy nor signed by its publisher)");
    EXPECT_EQ(s.read("app/wintun.dll"), planted);
  }
  {  // a copy with the publisher's signature is used as it is, with or without a shipped copy
    for (bool ship : {true, false}) {
      Scratch s;
      FakeSignatures sig;
      sig.signedFiles.insert(s.write("app/wintun.dll", planted));
      auto got = wintunnel::checkWintunLibrary(ship ? shipping(s, sig) : bare(s, sig));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, s.path("app/wintun.dll"));
      EXPECT_EQ(s.read("app/wintun.dll"), planted) << "ship=" << ship;
    }
  }
  {  // the shipped copy is left as it is, no signature asked
    Scratch s;
    FakeSignatures sig;
    s.write("app/wintun.dll", embedded);
    EXPECT_TRUE(wintunnel::checkWintunLibrary(shipping(s, sig)));
    EXPECT_EQ(sig.asked, 0);
  }
  {  // an x86 copy next to the executable is replaced, even when signed
    Scratch s;
    FakeSignatures sig;
    sig.signedFiles.insert(s.write("app/wintun.dll", peImage(0x014c)));
    EXPECT_TRUE(wintunnel::checkWintunLibrary(shipping(s, sig)));
    EXPECT_EQ(s.read("app/wintun.dll"), embedded);
  }
  {  // a link at the name is replaced, never written through
    Scratch s;
    FakeSignatures sig;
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
      EXPECT_TRUE(wintunnel::checkWintunLibrary(shipping(s, sig)));
      EXPECT_EQ(s.read("users-file"), peImage(0x014c));
      EXPECT_FALSE(fs::is_symlink(s.path("app/wintun.dll")));
      EXPECT_EQ(s.read("app/wintun.dll"), embedded);
    }
  }
  // A folder nothing can be written to (it does not exist; root ignores permissions): only a
  // trusted System32 copy will do.
  {
    Scratch s;
    FakeSignatures sig;
    auto places = shipping(s, sig);
    places.executableDir = s.path("gone");
    auto got = wintunnel::checkWintunLibrary(places);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), wantError);
    s.write("sys/wintun.dll", peImage(0x014c));
    EXPECT_FALSE(wintunnel::checkWintunLibrary(places)) << "System32 copy of the wrong machine";
    s.write("sys/wintun.dll", planted);
    EXPECT_FALSE(wintunnel::checkWintunLibrary(places)) << "unsigned System32 copy";
    sig.signedFiles.insert(s.path("sys/wintun.dll"));
    got = wintunnel::checkWintunLibrary(places);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.path("sys/wintun.dll"));
  }
  {  // an embedded copy that is not the one the hash names never counts as success
    Scratch s;
    FakeSignatures sig;
    s.write("app/wintun.dll", peImage(0x014c));
    auto places = shipping(s, sig);
    places.shippedSha256 = hashOf(planted);
    EXPECT_FALSE(wintunnel::checkWintunLibrary(places));
  }
}

}  // namespace
