// src/platform/linux/systemd_services.cpp
#include "platform/linux/systemd_services.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/text.h"

namespace platform::linuxos {
namespace {

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// Prefers the text sent over the bus. Without one, the negative errno value becomes a system error
// code, for example -13 becomes code 13. Pass null for e when the failed step has no bus error.
common::Error busError(int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) return common::Error(e->message);
  return common::FromErrorCode(std::error_code(-r, std::system_category()));
}

// Without a system bus socket there is no systemd here, so no unit of ours either.
bool noSystemd(int r) { return r == -ENOENT || r == -ECONNREFUSED; }

common::Result<BusPtr> openSystemBus() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_system(&raw); r < 0) {
    if (noSystemd(r)) return svcipc::ErrServiceNotInstalled;
    return busError(r, nullptr);
  }
  return BusPtr(raw);
}

}  // namespace

// Only tries whether the bus can be opened and drops the connection again, as Query and Start each
// open their own. A missing bus is no error here; Query then reports it as ErrServiceNotInstalled.
common::Status SystemdServiceManager::Connect() {
  auto bus = openSystemBus();
  if (!bus && !common::Is(bus.error(), svcipc::ErrServiceNotInstalled)) return std::move(bus).error();
  return {};
}

common::Result<svcipc::ServiceManager::State> SystemdServiceManager::Query() {
  auto bus = openSystemBus();
  if (!bus) return std::move(bus).error();
  BusError err;
  sd_bus_message* reply = nullptr;
  // LoadUnit also reads a unit that systemd does not hold in memory. For a name without a unit
  // file it still returns an object, whose LoadState is "not-found", so absence is told from the
  // property and not from a failed call.
  if (const int r = sd_bus_call_method(bus->get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "LoadUnit", &err.e, &reply, "s",
                                       unit_.c_str());
      r < 0) {
    return busError(r, &err.e);
  }
  // path below points into this message, so msg must live as long as property is used.
  std::unique_ptr<sd_bus_message, MessageDeleter> msg(reply);
  const char* path = nullptr;
  if (const int r = sd_bus_message_read(msg.get(), "o", &path); r < 0 || path == nullptr) return busError(r, nullptr);
  const auto property = [&](const char* name) -> common::Result<std::string> {
    BusError perr;
    char* value = nullptr;
    if (const int r = sd_bus_get_property_string(bus->get(), "org.freedesktop.systemd1", path,
                                                 "org.freedesktop.systemd1.Unit", name, &perr.e, &value);
        r < 0) {
      return busError(r, &perr.e);
    }
    // sd-bus allocates the string and leaves it to the caller, so it is copied and then freed.
    std::string v = value;
    std::free(value);
    return v;
  };
  // LoadState has to be looked at first: a unit that does not exist is also "inactive" and would
  // otherwise pass for a stopped service.
  auto load = property("LoadState");
  if (!load) return std::move(load).error();
  if (*load == "not-found") return svcipc::ErrServiceNotInstalled;
  auto active = property("ActiveState");
  if (!active) return std::move(active).error();
  if (*active == "active") return State::Running;
  if (*active == "inactive" || *active == "failed") return State::Stopped;
  // What remains are states in transition, such as "activating" or "deactivating".
  return State::Pending;
}

// Returns when systemd has accepted the start job, not when the service runs. Progress has to be
// followed with Query.
common::Status SystemdServiceManager::Start() {
  auto bus = openSystemBus();
  if (!bus) return std::move(bus).error();
  BusError err;
  sd_bus_message* reply = nullptr;
  // "replace" lets this job take the place of a conflicting one that is still queued, such as a
  // stop.
  const int r = sd_bus_call_method(bus->get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "StartUnit", &err.e, &reply, "ss",
                                   unit_.c_str(), "replace");
  // The reply holds only the job's path, which is not needed. After a failed call it is null,
  // which the unref accepts.
  sd_bus_message_unref(reply);
  // A user who may not start it still waits for it: it may be starting on its own.
  if (r < 0 && !sd_bus_error_has_name(&err.e, SD_BUS_ERROR_ACCESS_DENIED) &&
      !sd_bus_error_has_name(&err.e, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
    return busError(r, &err.e);
  }
  return {};
}

// Every failed step gives Unknown, so a bus problem is not taken for a missing service. That
// includes a missing bus, which Query reports as not installed.
app::ServiceControl::Presence SystemdServiceControl::servicePresence(std::string_view name) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return Presence::Unknown;
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  // "Ostrell" becomes "ostrell.service". The suffix is added without a check, so name must come
  // without it.
  const std::string unit = common::toLower(name) + ".service";

  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "LoadUnit", &err.e, &reply, "s", unit.c_str()) < 0) {
    return Presence::Unknown;
  }
  // Keeps the reply alive, since path points into it and is needed for the property call.
  std::unique_ptr<sd_bus_message, MessageDeleter> msg(reply);
  const char* path = nullptr;
  if (sd_bus_message_read(msg.get(), "o", &path) < 0 || path == nullptr) return Presence::Unknown;

  BusError perr;
  char* state = nullptr;
  if (sd_bus_get_property_string(bus.get(), "org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Unit",
                                 "LoadState", &perr.e, &state) < 0) {
    return Presence::Unknown;
  }
  const std::string loadState = state;
  std::free(state);
  // Any other state counts as installed, including "masked" or a unit file that fails to load.
  return loadState == "not-found" ? Presence::NotInstalled : Presence::Installed;
}

}  // namespace platform::linuxos
