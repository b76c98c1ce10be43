// tests/bbr/trace_test.cpp
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <regex>
#include <string>
#include <vector>

#include "bbr/bbr_sender.h"
#include "common/text.h"
#include "link_sim.h"

namespace {

using bbr::BbrMode;
using bbr::kSecond;

// A temporary file the trace goes to, read back as its lines without the time prefix
// (which is checked on the way).
class Capture {
 public:
  // A named file in the temporary folder: the Windows C runtime's tmpfile() writes to the
  // drive's root, which a user may not.
  Capture()
      : path_(std::filesystem::temp_directory_path() /
              ("ostrell-bbr-trace-" + std::to_string(std::random_device{}()) + ".txt")),
        file_(std::fopen(path_.string().c_str(), "w+")) {
    // A destructor does not run for an object whose constructor threw, so the fclose there never
    // gets a null file.
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path_.string());
  }
  // The file is closed before it is removed, as Windows normally refuses to delete an open one.
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~Capture() {
    std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::FILE* file() const { return file_; }

  // Reads through the same stream the sender writes to. The flush and rewind are required between
  // writing and reading one stream, and they make each call return the whole trace from the start.
  std::vector<std::string> messages() const {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    static const std::regex kLine(R"(^\[BBRSender\] \[\d\d:\d\d:\d\d\] (.*)$)");
    // A line longer than the buffer would arrive in pieces, and the newline check below would
    // report the first piece.
    char buf[512];
    while (std::fgets(buf, sizeof buf, file_) != nullptr) {
      std::string line(buf);
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(line.back(), '\n');
      line.pop_back();
      std::smatch m;
      if (!std::regex_match(line, m, kLine)) {
        // A malformed line fails the test but is left out of the result, so the remaining lines
        // can still be compared.
        ADD_FAILURE() << "not a trace line: " << line;
        continue;
      }
      out.push_back(m[1]);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_;
};

// A null value removes the variable. On Windows an empty value removes it too, so the empty and
// unset cases are the same there.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

TEST(Trace, FormatSpeed) {
  struct Case { bbr::Bandwidth bps; const char* want; };
  // Units are decimal and change only above the threshold: 1000 is still printed in bps and 1001
  // is the first in Kbps. Gbps is the largest unit, so 5 × 10^12 stays 5000.00 Gbps.
  for (const Case& c : std::vector<Case>{
           {0, "0.00 bps"},
           {999, "999.00 bps"},
           {1000, "1000.00 bps"},
           {1001, "1.00 Kbps"},
           {9'453'568, "9.45 Mbps"},
           {1'000'000'000, "1000.00 Mbps"},
           {1'500'000'000, "1.50 Gbps"},
           {5'000'000'000'000, "5000.00 Gbps"},
       }) {
    EXPECT_EQ(bbr::formatSpeed(c.bps), c.want) << c.bps;
  }
}

// One connection from creation through PROBE_RTT and back, every line in order.
TEST(Trace, LinesOfAWholeConnection) {
  // Declared before the sender that writes to its file, so the file is still open when the sender
  // is destroyed.
  Capture capture;
  bbrtest::FakeClock clock;
  bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, "",
                        {.debug = true, .traceOutput = capture.file(), .cycleSeed = 1});
  bbrtest::LinkSim sim({}, clock, sender);
  bbr::Bandwidth rateBefore = 0;
  std::string statsLine, minRttLine;
  BbrMode before = sender.mode();
  // The statistics line shows the pacing rate from before the event that enters PROBE_RTT. Reading
  // it in onEvent would give the rate after that event.
  sim.beforeEvent = [&](const bbrtest::LinkSim::Event&) { rateBefore = sender.PacingRate(); };
  sim.onEvent = [&](const bbrtest::LinkSim::Event&) {
    if (sender.mode() == BbrMode::PROBE_RTT && before != BbrMode::PROBE_RTT) {
      // This text is used as a regular expression, because the pacing gain depends on where in its
      // cycle PROBE_BW was left. The other expected lines are compared literally.
      statsLine = "BandwidthEstimate: " + bbr::formatSpeed(sender.bandwidthEstimate()) +
                  ", CongestionWindowGain: 2.00, PacingGain: (1.25|0.75|1.00), PacingRate: " +
                  bbr::formatSpeed(rateBefore);
    }
    if (sender.mode() != BbrMode::PROBE_RTT && before == BbrMode::PROBE_RTT) {
      minRttLine = "MinRTT: " + common::formatDuration(std::chrono::nanoseconds(sender.minRtt()));
    }
    // Updated last, since both checks above detect a transition by comparing with the mode after
    // the previous event.
    before = sender.mode();
  };
  sim.runUntil(clock.now + 15 * kSecond, [&] { return !minRttLine.empty(); });
  ASSERT_FALSE(minRttLine.empty());
  // 1280 bytes are 10240 bits, which take 1.024 ms at 10 Mbit/s, on top of the 50 ms base.
  EXPECT_EQ(minRttLine, "MinRTT: 51.024ms") << "50 ms and one 1280-byte serialisation";

  const auto lines = capture.messages();
  const std::vector<std::string> want = {
      "Profile: standard", "Phase: STARTUP", "Phase: DRAIN", "Phase: PROBE_BW",
      statsLine,           "Phase: PROBE_RTT", minRttLine,   "Phase: PROBE_BW",
  };
  // Fatal on a mismatch, because the loop indexes both lists by the expected size.
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i == 4) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << " vs " << want[i];
    } else {
      EXPECT_EQ(lines[i], want[i]);
    }
  }
}

TEST(Trace, ProfileNameAndDatagramSize) {
  struct Case { std::string profile; const char* line; };
  // An empty name is shown as standard, but an unknown one is traced as given, although it runs
  // with the standard values.
  for (const Case& c : std::vector<Case>{
           {"", "Profile: standard"},
           {"turbo", "Profile: turbo"},
           {"conservative", "Profile: conservative"},
       }) {
    Capture capture;
    bbrtest::FakeClock clock;
    bbr::BbrSender sender(clock, 1200, 32 * 1200, 20000 * 1200, c.profile,
                          {.debug = true, .traceOutput = capture.file()});
    // Nine characters is the length of "Profile: ", which leaves the bare name.
    EXPECT_EQ(sender.profile(), std::string(c.line).substr(9));
    sender.SetMaxDatagramSize(1280);
    sender.SetMaxDatagramSize(1280);  // no change, no line
    sender.SetMaxDatagramSize(1452);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{c.line, "Phase: STARTUP", "Max Datagram Size: 1280",
                                        "Max Datagram Size: 1452"}));
  }
}

TEST(Trace, SwitchedByTheEnvironment) {
  struct Case { const char* value; bool on; };
  // Only the exact spellings in the first row switch the trace on. Mixed case such as tRuE and a
  // leading space are not accepted.
  for (const Case& c : std::vector<Case>{
           {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
           {nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"yes", false},
           {"tRuE", false}, {" 1", false}, {"on", false},
       }) {
    setEnv("HYSTERIA_BBR_DEBUG", c.value);
    Capture capture;
    bbrtest::FakeClock clock;
    // The options leave out debug, so the environment decides. That is why the variable is set
    // before the sender is built.
    bbr::BbrSender sender(clock, 1280, 32 * 1280, 20000 * 1280, "",
                          {.traceOutput = capture.file()});
    const std::string shown = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(sender.debug(), c.on) << shown;
    // An enabled trace has two lines straight after construction, the profile and the STARTUP
    // phase.
    EXPECT_EQ(capture.messages().size(), c.on ? 2u : 0u) << shown;
  }
  // The variable belongs to the whole process, so it is cleared for tests that run after this one.
  setEnv("HYSTERIA_BBR_DEBUG", nullptr);
}

}  // namespace
