// src/platform/linux/package_install.cpp
#include "platform/linux/package_install.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/ports.h"

extern char** environ;

namespace platform::linuxos {
namespace {

// pkexec's own exit codes: the prompt was dismissed, or authorisation failed.
constexpr int kPkexecDismissed = 126;

bool onPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0;
  const char* p = std::getenv("PATH");
  std::string_view rest = p ? p : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

common::Status installPackageWith(const std::vector<std::string>& elevate, const std::string& debPath,
                                  const std::string& downloadPage) {
  if (elevate.empty() || !onPath(elevate[0]) || !onPath("apt-get")) {
    return common::Errorf("установка пакета недоступна (нужны pkexec и apt-get): скачайте новую версию по ссылке {}",
                          downloadPage);
  }
  std::vector<std::string> argv = elevate;
  for (const char* a : {"apt-get", "install", "-y", "--reinstall"}) argv.emplace_back(a);
  argv.push_back(std::filesystem::absolute(debPath).string());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ); rc != 0) {
    return common::Errorf("start {}: {}", argv[0], std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Errorf("wait {}: {}", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed) return common::Error(app::ErrElevationDeclined);
  if (WIFEXITED(status)) return common::Errorf("{} apt-get install exited with status {}", argv[0], WEXITSTATUS(status));
  return common::Errorf("{} apt-get install ended by signal {}", argv[0], WTERMSIG(status));
}

common::Status installPackageWithPolkit(const std::string& debPath, const std::string& downloadPage) {
  return installPackageWith({"pkexec"}, debPath, downloadPage);
}

}  // namespace platform::linuxos
