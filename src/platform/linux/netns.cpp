// Network namespaces for self-tests and tests: made with iproute2, entered with setns.
#include "platform/linux/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/text.h"

extern char** environ;

namespace platform::linuxos {
namespace {

// Makes the names distinct when one process builds several lab networks. It is atomic so that
// Create calls on different threads cannot draw the same number.
std::atomic<int> serial{0};

}  // namespace

// argv must hold at least the program name, because its first entry is both the program looked up
// on PATH and the name in the error text.
common::Result<std::string> runProgram(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child, which gets only the copies dup2 puts
  // on 1 and 2. A program spawned at the same time by another thread cannot inherit a write end
  // either, which would hold back the end of file awaited below.
  if (::pipe2(out, O_CLOEXEC) < 0) return common::Errorf("pipe: {}", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return common::Errorf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn call. The const_cast only fits the
  // signature, as posix_spawnp does not change the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write ends are closed next. While it held one, read would never report the end of
  // the child's output and the loop would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return common::Errorf("run {}: {}", argv[0], std::strerror(rc));
  }
  // Both pipes are read together so a chatty child cannot block on either.
  std::string stdoutText, stderrText;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone and that holds no more data reports POLLHUP without POLLIN,
      // so that must lead to a read too. The read then returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? stdoutText : stderrText).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on alone until
        // open reaches 0.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Reached once the output has been read, so the child is not stuck on a full pipe. The wait also
  // reaps it, and a signal in between only repeats the call.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and is reported as status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd = common::join(argv, " ");
    return common::Errorf("{}: exit status {}: {}", cmd, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          std::string(common::trimSpace(stderrText)));
  }
  return stdoutText;
}

common::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create(const std::string& name) {
  if (auto r = runProgram({"ip", "netns", "add", name}); !r) return std::move(r).error();
  // From here the object owns the namespace, so a failure in the next step deletes it through the
  // destructor.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  // A new namespace starts with its loopback interface down.
  if (auto r = ns->ip({"link", "set", "lo", "up"}); !r) return std::move(r).error();
  return ns;
}

NetNamespace::~NetNamespace() { (void)runProgram({"ip", "netns", "del", name_}); }

common::Result<std::string> NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// The status covers only entering the namespace: on failure fn does not run, and what fn itself
// finds must come back through its captures. An exception leaving fn would end the process,
// because it runs at the top of a thread.
common::Status NetNamespace::run(const std::function<void()>& fn) const {
  common::Status result;
  std::thread t([&] {
    const std::string path = "/run/netns/" + name_;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = common::Errorf("open {}: {}", path, std::strerror(errno));
      return;
    }
    // setns of a network namespace moves only this thread.
    if (::setns(fd, CLONE_NEWNET) < 0) {
      result = common::Errorf("enter namespace {}: {}", name_, std::strerror(errno));
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // After the join, result can be read without a lock. The thread that changed namespace is gone
  // and the caller's own was not moved.
  t.join();
  return result;
}

void removeStaleNamespaces(const std::string& prefix) {
  std::error_code ec;
  // If the directory does not exist, ec takes the error and the loop has nothing to visit.
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix + "-", 0) != 0) continue;
    // Only "<prefix>-<pid>-...": a longer prefix of another user ("<prefix>-fwd-...") is not ours.
    const char* p = name.c_str() + prefix.size() + 1;
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    // With prefix "lab", "lab-123-0-g" gives pid 123 and goes on, while "lab-fwd-123-0-g" has no
    // digits at this place and is skipped.
    if (end == p || *end != '-' || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists
    // under another user, so its namespace stays.
    if (::kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;
    (void)runProgram({"ip", "netns", "del", name});
  }
}

common::Result<std::unique_ptr<LabNetwork>> LabNetwork::Create(const std::string& prefix) {
  removeStaleNamespaces(prefix);
  // For prefix "lab" in process 4242 the first base is "lab-4242-0", giving "lab-4242-0-g" and
  // "lab-4242-0-c". removeStaleNamespaces parses this form, so the pid must stay directly after
  // the prefix.
  const std::string base = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::unique_ptr<LabNetwork> lab(new LabNetwork);
  auto gw = NetNamespace::Create(base + "-g");
  if (!gw) return std::move(gw).error();
  // Each namespace goes into lab as soon as it exists, so that any later early return deletes it.
  lab->gateway_ = std::move(*gw);
  auto cl = NetNamespace::Create(base + "-c");
  if (!cl) return std::move(cl).error();
  lab->client_ = std::move(*cl);

  // One command makes both ends of the veth pair, placing gw0 straight into the gateway namespace.
  // Both namespaces must therefore exist before it runs.
  const std::vector<std::vector<std::string>> clientSteps{
      {"link", "add", kPhysIf, "type", "veth", "peer", "name", "gw0", "netns",
       lab->gateway_->name()},
      {"addr", "add", "192.0.2.2/24", "dev", kPhysIf},
      {"link", "set", kPhysIf, "up"},
  };
  for (const auto& s : clientSteps) {
    if (auto r = lab->client_->ip(s); !r) return std::move(r).error();
  }
  const std::vector<std::vector<std::string>> gatewaySteps{
      {"addr", "add", "192.0.2.1/24", "dev", "gw0"},
      {"addr", "add", "192.0.2.254/24", "dev", "gw0"},
      {"link", "set", "gw0", "up"},
  };
  for (const auto& s : gatewaySteps) {
    if (auto r = lab->gateway_->ip(s); !r) return std::move(r).error();
  }
  if (auto r = lab->client_->ip({"route", "add", "default", "via", kGateway, "dev", kPhysIf}); !r)
    return std::move(r).error();
  return lab;
}

}  // namespace platform::linuxos
