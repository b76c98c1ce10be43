// The hand-over of a verified package to the system's installer, with a recording stand-in
// for pkexec (which would ask a person for a password).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/ports.h"
#include "common/atomic_file.h"
#include "platform/linux/package_install.h"
#include "support/test_support.h"

namespace {

TEST(PackageInstall, PolkitHandOverAndItsAnswers) {
  const auto dir = testsupport::makeTempDir("pkg-install");
  const auto fake = dir / "fake-pkexec";
  {
    // The script finds its files next to itself: it writes its arguments one per line to "args"
    // and exits with the number stored in "code".
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit \"$(cat \"$(dirname \"$0\")/code\")\"\n";
  }
  ::chmod(fake.c_str(), 0755);
  struct Case {
    std::string code, want;
  };
  for (const auto& c : std::vector<Case>{
           {"0", "ok"},
           {"126", "declined"},
           {"127", "fake-pkexec apt-get install exited with status 127"},
           {"100", "fake-pkexec apt-get install exited with status 100"},
       }) {
    // The temporary stream closes at the end of the statement, so the script started next reads
    // the complete number.
    std::ofstream(dir / "code") << c.code;
    auto st = platform::linuxos::installPackageWith({fake.string()}, (dir / "ostrell-setup.deb").string(), "https://dl.example/");
    const std::string got = st ? "ok" : common::Is(st.error(), app::ErrElevationDeclined) ? "declined" : st.error().message();
    // Cuts the temporary directory, which differs between runs, off the front of the message:
    // "/tmp/x/fake-pkexec apt-get ..." becomes "fake-pkexec apt-get ...". "ok" and "declined" lack
    // that text and stay whole.
    EXPECT_EQ(got.substr(got.find("fake-pkexec") == std::string::npos ? 0 : got.find("fake-pkexec")), c.want) << c.code;
  }
  auto args = common::readFile(dir / "args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "apt-get\ninstall\n-y\n--reinstall\n" + (dir / "ostrell-setup.deb").string() + "\n");

  // A program that cannot be started has to give its own message with the download link, unlike
  // one that ran and exited with 127.
  auto st = platform::linuxos::installPackageWith({(dir / "no-such-pkexec").string()}, "x.deb", "https://dl.example/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "установка пакета недоступна (нужны pkexec и apt-get): скачайте новую версию по ссылке https://dl.example/");
  std::filesystem::remove_all(dir);
}

}  // namespace
