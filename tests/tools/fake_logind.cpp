// A stand-in for systemd-logind on a private bus, for the tests: it owns org.freedesktop.login1
// on the bus in DBUS_SYSTEM_BUS_ADDRESS, answers Manager.GetUser with the user's object, whose
// Display property names one graphical session with the properties LockedHint and Active.
// Lines on standard input change them: "locked 0|1", "active 0|1", "no-display" (the user has
// no graphical session). It prints "ready" once it owns the name.
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
int locked = 0;
int active = 1;
bool hasDisplay = true;

int getUser(sd_bus_message* message, void*, sd_bus_error*) {
  std::uint32_t uid = 0;
  if (sd_bus_message_read(message, "u", &uid) < 0) return -EINVAL;
  const std::string path = "/org/freedesktop/login1/user/_" + std::to_string(uid);
  return sd_bus_reply_method_return(message, "o", path.c_str());
}

int display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
  return sd_bus_message_append(reply, "(so)", hasDisplay ? "31" : "",
                               hasDisplay ? kSessionPath : "/");
}

int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "b", locked);
}

int activeProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
  return sd_bus_message_append(reply, "b", active);
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUser", "u", "o", getUser, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kUser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", display, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Active", "b", activeProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

int onInput(sd_event_source* source, int fd, std::uint32_t, void*) {
  static std::string pending;
  char buffer[256];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count <= 0) return sd_event_exit(sd_event_source_get_event(source), 0);
  pending.append(buffer, static_cast<std::size_t>(count));
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line == "locked 1") locked = 1;
    if (line == "locked 0") locked = 0;
    if (line == "active 1") active = 1;
    if (line == "active 0") active = 0;
    if (line == "no-display") hasDisplay = false;
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    std::fprintf(stderr, "no bus\n");
    return 1;
  }
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", kManager, nullptr);
  sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/login1/user",
                             "org.freedesktop.login1.User", kUser, nullptr, nullptr);
  sd_bus_add_object_vtable(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session", kSession,
                           nullptr);
  if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "cannot own the name\n");
    return 1;
  }
  sd_event* loop = nullptr;
  sd_event_default(&loop);
  sd_bus_attach_event(bus, loop, 0);
  sd_event_add_io(loop, nullptr, STDIN_FILENO, EPOLLIN, onInput, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  sd_event_loop(loop);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(loop);
  return 0;
}
