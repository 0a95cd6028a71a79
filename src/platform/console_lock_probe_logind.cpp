// The console lock state from systemd-logind: GetUser(uid) gives the user's object, whose
// Display property names the graphical session; that session's LockedHint says whether the
// screen is locked and its Active whether it is the session on the console.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/console_lock_probe.h"

namespace quillane {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr std::uint64_t kCallTimeoutMicroseconds = 500'000;

class LogindConsoleLockProbe final : public ConsoleLockProbe {
 public:
  ~LogindConsoleLockProbe() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  bool isLocked() override {
    std::lock_guard guard(lock_);
    if (!connect()) return false;
    std::optional<bool> locked = askSession();
    if (!locked && !sd_bus_is_open(bus_)) {
      // The bus went away (logind or the bus restarted): one fresh try.
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      if (!connect()) return false;
      locked = askSession();
    }
    return locked.value_or(false);
  }

 private:
  bool connect() {
    if (bus_) return true;
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutMicroseconds);
    return true;
  }

  std::optional<bool> askSession() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::string> userPath;
    if (sd_bus_call_method(bus_, kLogin, kLoginPath, kManager, "GetUser", &error, &reply, "u",
                           static_cast<std::uint32_t>(::getuid())) >= 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) >= 0 && path) userPath = path;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    sd_bus_error_free(&error);
    if (!userPath) return std::nullopt;

    std::optional<std::string> sessionPath;
    if (sd_bus_get_property(bus_, kLogin, userPath->c_str(), kUser, "Display", &error, &reply,
                            "(so)") >= 0) {
      const char* id = nullptr;
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && path) sessionPath = path;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // "/" is logind's way of saying the user has no graphical session.
    if (!sessionPath || *sessionPath == "/") return std::nullopt;

    int lockedHint = 0;
    int active = 1;
    const bool readLocked =
        sd_bus_get_property_trivial(bus_, kLogin, sessionPath->c_str(), kSession, "LockedHint",
                                    &error, 'b', &lockedHint) >= 0;
    sd_bus_error_free(&error);
    const bool readActive =
        sd_bus_get_property_trivial(bus_, kLogin, sessionPath->c_str(), kSession, "Active", &error,
                                    'b', &active) >= 0;
    sd_bus_error_free(&error);
    if (!readLocked && !readActive) return std::nullopt;
    return (readLocked && lockedHint) || (readActive && !active);
  }

  std::mutex lock_;
  sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<ConsoleLockProbe> makeConsoleLockProbe() {
  return std::make_unique<LogindConsoleLockProbe>();
}

}  // namespace quillane
