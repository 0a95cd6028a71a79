#include "platform/session_bus.h"

#include <cstring>

namespace quillane {

std::unique_ptr<SessionBus> SessionBus::connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_user(&bus) < 0) return nullptr;
  } else {
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
  }
  sd_bus_set_method_call_timeout(
      bus, static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeLimit).count()));
  return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus* SessionBus::reopen(std::unique_ptr<SessionBus>& kept, const std::string& address) {
  if (!kept || !kept->open()) kept = connect(address);
  return kept.get();
}

SessionBus::~SessionBus() { sd_bus_flush_close_unref(bus_); }

bool SessionBus::open() const { return sd_bus_is_open(bus_) > 0; }

std::optional<std::string> SessionBus::nameOwner(const std::string& name) {
  BusReply reply;
  const char* owner = nullptr;
  if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", reply.error(), reply.out(), "s",
                         name.c_str()) < 0 ||
      sd_bus_message_read(reply.message(), "s", &owner) < 0 || !owner) {
    return std::nullopt;
  }
  return std::string(owner);
}

void SessionBus::dispatchPending() {
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

bool SessionBus::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int processed;
    while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
      if (done()) return true;
    }
    if (done()) return true;
    if (processed < 0 || !open()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    sd_bus_wait(bus_, static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
  }
}

int SessionBus::raiseFlag(sd_bus_message*, void* flag, sd_bus_error*) {
  *static_cast<bool*>(flag) = true;
  return 0;
}

BusReply::~BusReply() {
  sd_bus_message_unref(message_);
  sd_bus_error_free(&error_);
}

std::string BusReply::errorText(int code) const {
  if (sd_bus_error_is_set(&error_) && error_.message) return error_.message;
  return std::strerror(code < 0 ? -code : code);
}

}  // namespace quillane
