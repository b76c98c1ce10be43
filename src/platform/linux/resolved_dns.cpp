// Per-interface DNS servers through systemd-resolved on the system bus.
#include "platform/linux/resolved_dns.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace platform::linuxos {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Holds the error details of one call and frees them. Each call gets a fresh one, as sd-bus
// expects the structure to be empty when it starts.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// sd-bus reports failure as a negative errno value: -13 becomes 13, "Permission denied".
common::Error errnoError(int r, const char* what) {
  return common::Errorf("{}: {}", what, std::strerror(r < 0 ? -r : r));
}

// No bus, or nobody owns the name: resolved does not run here.
common::Error callError(const BusError& err, int r, const char* what) {
  if (sd_bus_error_has_names(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                             SD_BUS_ERROR_NO_SERVER))
    return ErrResolvedNotRunning;
  // The bus error's own text says more than the number, so errnoError is used only when no bus
  // error was set.
  if (sd_bus_error_is_set(&err.e)) return common::Errorf("{}: {}", what, err.e.message);
  return errnoError(r, what);
}

common::Result<Bus> openBus() {
  sd_bus* b = nullptr;
  if (int r = sd_bus_open_system(&b); r < 0) {
    // No socket, or nobody listening on it, is kept apart from other failures so that a caller can
    // recognise a system without resolved.
    if (r == -ENOENT || r == -ECONNREFUSED) return ErrResolvedNotRunning;
    return errnoError(r, "connect to the system bus");
  }
  return Bus(b);
}

}  // namespace

// Takes two calls on one connection: GetLink turns the interface index into an object path, then
// the DNS property is read from that object.
common::Result<std::vector<wintunnel::IpAddress>> resolvedLinkDNS(int ifindex) {
  auto bus = openBus();
  if (!bus) return std::move(bus).error();
  BusError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), kService, kManagerPath, kManager, "GetLink", &err.e, &raw,
                             "i", ifindex);
  // Owned before r is checked, so every return path releases it. After a failed call raw is still
  // null, and the deleter does not run.
  Message reply(raw);
  if (r < 0) return callError(err, r, "resolved GetLink");
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "o", &path)) < 0)
    return errnoError(r, "resolved GetLink reply");
  // path points into the reply message, so the text is copied out of it.
  const std::string linkPath = path;

  BusError err2;
  // reply already owns the old pointer. Left in place, it would be released twice if the next call
  // failed without setting raw.
  raw = nullptr;
  // The type is an array of structures, each with an address family and the address bytes.
  r = sd_bus_get_property(bus->get(), kService, linkPath.c_str(), "org.freedesktop.resolve1.Link",
                          "DNS", &err2.e, &raw, "a(iay)");
  Message prop(raw);
  if (r < 0) return callError(err2, r, "resolved link DNS");
  std::vector<wintunnel::IpAddress> out;
  if ((r = sd_bus_message_enter_container(prop.get(), 'a', "(iay)")) < 0)
    return errnoError(r, "resolved link DNS");
  // Entering returns 0 at the end of the array, which ends the loop.
  while ((r = sd_bus_message_enter_container(prop.get(), 'r', "iay")) > 0) {
    int family = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    // data points into the message and is not a copy, so it is used while prop is alive.
    if (sd_bus_message_read(prop.get(), "i", &family) < 0 ||
        sd_bus_message_read_array(prop.get(), 'y', &data, &size) < 0)
      return common::Error("resolved link DNS: malformed reply");
    // An entry is taken only when its length fits its family, so AF_INET with 16 bytes is skipped.
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
      out.push_back(wintunnel::IpAddress::fromBytes(
          std::span(static_cast<const std::uint8_t*>(data), size)));
    // The structure must be left before the next one can be entered.
    sd_bus_message_exit_container(prop.get());
  }
  return out;
}

// Makes two calls in turn, servers first and then search domains. If the second fails, the error
// is returned but the new servers stay set.
common::Status resolvedSetLinkDNS(int ifindex, const std::vector<wintunnel::IpAddress>& servers) {
  auto bus = openBus();
  if (!bus) return std::move(bus).error();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus->get(), &raw, kService, kManagerPath, kManager,
                                         "SetLinkDNS");
  Message m(raw);
  if (r < 0) return errnoError(r, "resolved SetLinkDNS");
  r = sd_bus_message_append(m.get(), "i", ifindex);
  // From here r carries the first failure through the building steps, and each later step is
  // skipped once it is negative. One check after the loop then covers them all.
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(iay)");
  for (const auto& s : servers) {
    // Family, bytes and length are all taken from this one converted value, so they cannot
    // disagree.
    const auto a = s.to4();
    if (r < 0) break;
    r = sd_bus_message_open_container(m.get(), 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m.get(), "i", a.isV4() ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(m.get(), 'y', a.data(), a.size());
    if (r >= 0) r = sd_bus_message_close_container(m.get());
  }
  // With no servers the loop adds nothing and an empty array is sent, which clears the link's
  // servers.
  if (r >= 0) r = sd_bus_message_close_container(m.get());
  if (r < 0) return errnoError(r, "resolved SetLinkDNS");
  BusError err;
  // A timeout of 0 selects sd-bus's default, and the empty reply is not asked for.
  if ((r = sd_bus_call(bus->get(), m.get(), 0, &err.e, nullptr)) < 0)
    return callError(err, r, "resolved SetLinkDNS");

  BusError err2;
  // The 0 is the element count of the array, so no domain arguments follow it and the list sent is
  // empty.
  r = sd_bus_call_method(bus->get(), kService, kManagerPath, kManager, "SetLinkDomains", &err2.e,
                         nullptr, "ia(sb)", ifindex, 0);
  if (r < 0) return callError(err2, r, "resolved SetLinkDomains");
  return {};
}

}  // namespace platform::linuxos
