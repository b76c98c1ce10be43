// src/cmd/ostrell-cli/command.h
#pragma once

#include <functional>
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

// Runs one bound method of a fresh application object as the page calls it (arguments as
// JSON texts); every message to the page (events, then the answer) goes to out. The exit
// status: 0 when the method succeeded.
int callApp(const std::string& method, const std::vector<std::string>& jsonArgs,
            const std::function<void(const std::string& message)>& out);

// --device-id, or the application's stored device id.
std::string deviceID(const GlobalOptions& opts);

}  // namespace cli
