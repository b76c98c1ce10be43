// Removal of namespaces left by crashed runs. Needs root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/netns.h"

namespace {

using platform::linuxos::NetNamespace;

// Looks at the name under /run/netns, where `ip netns` keeps them, and not at the state of the
// object.
bool exists(const NetNamespace& ns) { return std::filesystem::exists("/run/netns/" + ns.name()); }

TEST(RemoveStaleNamespaces, RemovesOnlyTheDeadProcessesOwnNamespaces) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root for network namespaces (run as root; not skipped)";
  // A child that exits at once and is then reaped gives a process id that no longer belongs to a
  // running process. _exit keeps it from running the parent's exit handlers.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // Includes this process's id, so leftovers of other runs don't match.
  const std::string prefix = "ostrell-sn" + std::to_string(::getpid());
  struct Case {
    std::string name;
    bool kept;
    const char* why;
  };
  const std::vector<Case> cases{
      {prefix + "-" + std::to_string(dead) + "-0-a", false, "its process is gone"},
      {prefix + "-" + std::to_string(::getpid()) + "-0-a", true, "its process runs"},
      {prefix + "-fwd-" + std::to_string(dead) + "-0-a", true, "a longer prefix: someone else's"},
      {prefix + "x-" + std::to_string(dead) + "-0-a", true, "another prefix"},
  };
  // Holds the namespace objects until the checks are done, so that a missing name is the work of
  // removeStaleNamespaces and not of a destructor.
  std::vector<std::unique_ptr<NetNamespace>> made;
  for (const auto& c : cases) {
    auto ns = NetNamespace::Create(c.name);
    ASSERT_TRUE(ns) << ns.error().message();
    made.push_back(std::move(*ns));
  }
  platform::linuxos::removeStaleNamespaces(prefix);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(exists(*made[i]), cases[i].kept) << cases[i].why;
}

}  // namespace
