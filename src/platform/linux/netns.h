// src/platform/linux/netns.h
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform::linuxos {

// Runs a program (no shell) and returns its standard output; a non-zero exit is an error
// carrying the program's standard error.
common::Result<std::string> runProgram(const std::vector<std::string>& argv);

// A named network namespace (as `ip netns add` makes it), deleted with the object.
class NetNamespace {
 public:
  static common::Result<std::unique_ptr<NetNamespace>> Create(const std::string& name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n <name> <args...>`.
  common::Result<std::string> ip(const std::vector<std::string>& args) const;
  // Runs fn on a thread that has entered the namespace and waits for it.
  common::Status run(const std::function<void()>& fn) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Deletes namespaces named "<prefix>-<pid>-..." whose process is gone (left by a crash).
void removeStaleNamespaces(const std::string& prefix);

// A small network in two namespaces: "physical" is the client side with ph0
// (192.0.2.2/24) and a default route via 192.0.2.1; "gateway" holds the peer gw0 with
// 192.0.2.1 and 192.0.2.254. Everything goes when the object goes.
class LabNetwork {
 public:
  static constexpr const char* kPhysIf = "ph0";
  static constexpr const char* kGateway = "192.0.2.1";
  static constexpr const char* kOtherGateway = "192.0.2.254";

  static common::Result<std::unique_ptr<LabNetwork>> Create(const std::string& prefix);

  NetNamespace& client() { return *client_; }
  NetNamespace& gateway() { return *gateway_; }

 private:
  std::unique_ptr<NetNamespace> gateway_;
  std::unique_ptr<NetNamespace> client_;
};

}  // namespace platform::linuxos
