// src/platform/linux/package_install.h
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace platform::linuxos {

// Installs a verified .deb through polkit: pkexec apt-get install -y <file>. The user's
// dismissal of the authentication prompt gives app::ErrElevationDeclined; without pkexec or
// apt-get the error says so and names the download page.
common::Status installPackageWithPolkit(const std::string& debPath, const std::string& downloadPage);

// The same with another command in place of "pkexec" (tests).
common::Status installPackageWith(const std::vector<std::string>& elevate, const std::string& debPath,
                                  const std::string& downloadPage);

}  // namespace platform::linuxos
