// src/cmd/ostrell-cli/command.h
#pragma once

#include <string>
#include <vector>

namespace cli {

// Options that come before the command word.
struct GlobalOptions {
  std::string transport;
  std::string deviceID;
};

using CommandFunc = int (*)(const GlobalOptions& opts, const std::vector<std::string>& args);

// Each command file registers itself with a static Command object.
struct Command {
  Command(const char* name, const char* usage, CommandFunc run);
};

struct CommandEntry {
  const char* name;
  const char* usage;
  CommandFunc run;
};
const std::vector<CommandEntry>& commands();

// Prints msg to standard error; returns the failure exit status.
int fail(const std::string& msg);

// --device-id, or the application's stored device id.
std::string deviceID(const GlobalOptions& opts);

}  // namespace cli
