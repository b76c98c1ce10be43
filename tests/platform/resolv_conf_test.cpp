// The resolv.conf fallback for tunnel DNS servers: the original comes back byte for byte,
// also after a run that never restored it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/resolv_conf.h"

namespace {

namespace fs = std::filesystem;
using wintunnel::IpAddress;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ResolvConfDNS, TheOriginalComesBackByteForByte) {
  const fs::path dir = fs::temp_directory_path() / ("ostrell-resolv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<IpAddress> tunnel{*IpAddress::parse("10.77.0.1"), *IpAddress::parse("10.77.0.53")};
  for (const std::string& original : {std::string("nameserver 192.0.2.53\nsearch lan\n"),
                                     std::string("nameserver 192.0.2.53\noptions edns0"),  // no final newline
                                     std::string(""), std::string("\n\n# only comments\n")}) {
    const fs::path f = dir / "resolv.conf";
    std::ofstream(f, std::ios::binary | std::ios::trunc) << original;
    ASSERT_TRUE(platform::linuxos::setResolvConfDNS(f, "ZR", tunnel));
    const std::string during = slurp(f);
    EXPECT_NE(during.find("\nnameserver 10.77.0.1\nnameserver 10.77.0.53\n"), std::string::npos) << during;
    // A second run after a crash: the carried original is kept, not the tunnel's file.
    ASSERT_TRUE(platform::linuxos::setResolvConfDNS(f, "ZR", {*IpAddress::parse("10.9.0.1")}));
    ASSERT_TRUE(platform::linuxos::setResolvConfDNS(f, "ZR", {}));
    EXPECT_EQ(slurp(f), original);
    // Nothing to restore in a file that is not ours.
    ASSERT_TRUE(platform::linuxos::setResolvConfDNS(f, "ZR", {}));
    EXPECT_EQ(slurp(f), original);
  }
  fs::remove_all(dir);
}

}  // namespace
