// Node address checks: explanations for names and addresses another VPN has hijacked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/test_support.h"
#include "zr/hijacked_ranges.h"

namespace {

// Both texts are repeated here in full, so a change of wording in the product shows up as a
// failing test. The hosts-file test below uses the same constant.
constexpr const char* kFake = "поддельный адрес другого VPN с перехватом DNS (fakedns)";
constexpr const char* kLinkLocal = "link-local: имя не разрешилось, адрес назначен машиной самой себе";

TEST(HijackedRanges, ReasonTable) {
  struct Case { const char* addr; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"198.18.0.1", kFake},
           {"198.19.255.255", kFake},
           {"198.20.0.0", ""},
           {"198.17.255.255", ""},
           {"169.254.1.1", kLinkLocal},
           {"0.0.0.0", "пустой адрес"},
           {"0.0.0.1", ""},
           {"::ffff:198.18.3.4", kFake},
           {"::", ""},
           {"2001:db8::1", ""},
           {"not-an-address", ""},
           {"", ""},
       }) {
    EXPECT_EQ(zr::hijackedAddrReason(c.addr), c.want) << c.addr;
  }
}

TEST(HijackedRanges, LiteralHostsAndExplanations) {
  // The spaces around the address are trimmed and do not show up in the message.
  auto p = zr::checkNodeAddress(" 198.18.0.5 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message(), std::string("адрес ноды 198.18.0.5 — ") + kFake +
                              ". Исключите хосты zr из перехвата DNS и маршрутов другого VPN");
  EXPECT_FALSE(zr::checkNodeAddress("203.0.113.1"));
  EXPECT_FALSE(zr::checkNodeAddress("   "));
  EXPECT_FALSE(zr::checkNodeAddress("localhost")) << "a name resolving to real addresses";

  const common::ErrorKind dialFailed{"dial tcp 198.18.0.5:8603: connect: network is unreachable"};
  auto explained = zr::explainNodeAddress("198.18.0.5", dialFailed);
  EXPECT_EQ(explained.message(),
            std::string("адрес ноды 198.18.0.5 — ") + kFake +
                ". Исключите хосты zr из перехвата DNS и маршрутов другого VPN (исходная ошибка: "
                "dial tcp 198.18.0.5:8603: connect: network is unreachable)");
  // For an ordinary address the error must come back as the same error, not as a copy of its text,
  // so that callers can still test it with Is.
  auto unchanged = zr::explainNodeAddress("203.0.113.1", dialFailed);
  EXPECT_TRUE(common::Is(unchanged, dialFailed));
  EXPECT_EQ(unchanged.message(), dialFailed.text);
}

// Runs the CLI in private mount and network namespaces where a hosts file of ours maps
// test names, so the system resolver answers as a DNS-hijacking VPN would.
std::string runWithHosts(const std::string& hosts, const std::string& key) {
  // The process id keeps test processes that run side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrell-hosts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n" << hosts;
  const std::string cmd =
      "unshare -m -n sh -c 'ip link set lo up; mount --bind " + (dir / "hosts").string() +
      " /etc/hosts && OSTRELL_CLOCK_SOURCE=none " + OSTRELL_CLI_BIN + " profile " + key + "' 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  std::filesystem::remove_all(dir);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HijackedRanges, NameResolvingOnlyToFakeAddressesIsExplained) {
  const auto out = runWithHosts("198.18.0.5 fake.test\n198.18.0.6 fake.test\n", "vpn://fake.test:443/tok");
  // The text is compared only up to the original error, since that part names the one address the
  // dial reported; the next check accepts either of the two.
  EXPECT_EQ(out.substr(0, out.find(" (исходная ошибка: ")),
            std::string("имя ноды fake.test разрешилось в 198.18.0.5, 198.18.0.6 — ") + kFake +
                ". Исключите хосты zr из перехвата DNS и маршрутов другого VPN (в xray/sing-box — "
                "из fakedns и правил маршрутизации)");
  EXPECT_NE(out.find(" (исходная ошибка: dial tcp 198.18.0."), std::string::npos) << out;

  const auto mixed = runWithHosts("198.18.0.5 mixed.test\n203.0.113.1 mixed.test\n",
                                  "vpn://mixed.test:443/tok");
  // rfind with position 0 tests for a prefix: the message must begin with the dial error, with no
  // explanation in front.
  EXPECT_EQ(mixed.rfind("dial tcp ", 0), 0u) << "one real address: the error is unchanged: " << mixed;
}

}  // namespace
