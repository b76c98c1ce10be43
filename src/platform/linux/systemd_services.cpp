// src/platform/linux/systemd_services.cpp
#include "platform/linux/systemd_services.h"

#include <systemd/sd-bus.h>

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

}  // namespace

app::ServiceControl::Presence SystemdServiceControl::servicePresence(std::string_view name) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return Presence::Unknown;
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  const std::string unit = common::toLower(name) + ".service";

  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "LoadUnit", &err.e, &reply, "s", unit.c_str()) < 0) {
    return Presence::Unknown;
  }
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
  return loadState == "not-found" ? Presence::NotInstalled : Presence::Installed;
}

}  // namespace platform::linuxos
