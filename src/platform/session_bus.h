#pragma once
// A private connection to the user's session bus (or to the bus at a given address) for the
// Wayland desktop backends: method calls with a bounded wait, the messages a call brings in
// dispatched on the calling thread, and waits for a signal. Not thread-safe: its owner
// serialises the calls. Only backend files include this header.
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillane {

class SessionBus {
 public:
  // The bus at `address` (a D-Bus address such as "unix:path=/run/user/1000/bus"), else the
  // one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus; none when it cannot be
  // reached.
  static std::unique_ptr<SessionBus> connect(const std::string& address = {});
  // The connection `kept` holds, replaced by a new one to the bus at `address` when there is
  // none or it closed; none when the bus cannot be reached.
  static SessionBus* reopen(std::unique_ptr<SessionBus>& kept, const std::string& address = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  sd_bus* raw() { return bus_; }
  bool open() const;
  // The unique name of `name`'s owner on the bus now; none when it has no owner.
  std::optional<std::string> nameOwner(const std::string& name);
  // Whether `name` has an owner on the bus now.
  bool nameHasOwner(const std::string& name) { return nameOwner(name).has_value(); }
  // Dispatches what has arrived (signal handlers run here), without waiting.
  void dispatchPending();
  // Dispatches arriving messages until `done` says so or `limit` passes; false on time out or
  // a closed bus.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // A signal handler that sets the bool its userdata points to: for a signal that only needs
  // to be noted (a session's Closed).
  static int raiseFlag(sd_bus_message*, void* flag, sd_bus_error*);

  // The method calls' bound.
  static constexpr std::chrono::milliseconds kCallTimeLimit{3000};

 private:
  explicit SessionBus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

// A reply or an error of one call, freed on scope exit.
class BusReply {
 public:
  BusReply() = default;
  ~BusReply();
  BusReply(const BusReply&) = delete;
  BusReply& operator=(const BusReply&) = delete;

  sd_bus_message** out() { return &message_; }
  sd_bus_error* error() { return &error_; }
  sd_bus_message* message() { return message_; }
  // The error's text, for reasons shown to the owner.
  std::string errorText(int code) const;

 private:
  sd_bus_message* message_ = nullptr;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace quillane
