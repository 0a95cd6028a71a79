// The Linux sleep and wake source: systemd-logind announces sleep with PrepareForSleep(true)
// and the wake with PrepareForSleep(false). While awake the source holds a "delay" sleep
// inhibitor, so logind waits (up to its InhibitDelayMaxSec) until the sleep handler has run
// and the inhibitor is released; it is taken again on wake.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sleep_wake_source.h"

namespace quillane {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// How long one wait for bus traffic lasts before the stop flag is looked at again.
constexpr std::uint64_t kWaitMicroseconds = 200'000;

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

class LogindSleepWakeSource final : public SleepWakeSource {
 public:
  ~LogindSleepWakeSource() override { stop(); }

  bool start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    std::promise<std::string> opened;  // empty text: listening
    auto result = opened.get_future();
    thread_ = std::thread([this, &opened] { run(opened); });
    std::string failure = result.get();
    if (!failure.empty()) {
      thread_.join();
      std::lock_guard guard(mutex_);
      unavailableReason_ = failure;
      return false;
    }
    return true;
  }

  std::string unavailableReason() const override {
    std::lock_guard guard(mutex_);
    return unavailableReason_;
  }

  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The bus is opened, used and closed on this thread only.
  void run(std::promise<std::string>& opened) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      opened.set_value("no system bus (" + errorText(r) + ")");
      return;
    }
    bus_ = bus;
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus, &slot, kLogin, kLoginPath, kManager, "PrepareForSleep",
                            &LogindSleepWakeSource::onPrepareForSleep, this);
    if (r < 0) {
      sd_bus_flush_close_unref(bus);
      opened.set_value("cannot watch logind's sleep signal (" + errorText(r) + ")");
      return;
    }
    takeInhibitor();
    opened.set_value("");

    while (!stopping_) {
      r = sd_bus_process(bus, nullptr);
      if (r < 0) break;  // the bus went away
      if (r > 0) continue;
      r = sd_bus_wait(bus, kWaitMicroseconds);
      if (r < 0 && r != -EINTR) break;
    }
    releaseInhibitor();
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    bus_ = nullptr;
  }

  static int onPrepareForSleep(sd_bus_message* message, void* userData, sd_bus_error*) {
    auto* self = static_cast<LogindSleepWakeSource*>(userData);
    int goingToSleep = 0;
    if (sd_bus_message_read(message, "b", &goingToSleep) < 0) return 0;
    if (self->stopping_) return 0;
    if (goingToSleep) {
      if (self->handlers_.willSleep) self->handlers_.willSleep();
      self->releaseInhibitor();
    } else {
      self->takeInhibitor();
      if (self->handlers_.didWake) self->handlers_.didWake();
    }
    return 0;
  }

  // Without an inhibitor (logind refused it) sleep is still announced, only not waited for.
  void takeInhibitor() {
    if (inhibitorFd_ >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogin, kLoginPath, kManager, "Inhibit", &error, &reply,
                               "ssss", "sleep", "quillane-remote-companion",
                               "Closing the relay connection before sleep", "delay");
    if (r >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The descriptor belongs to the message; keep a copy of our own.
        inhibitorFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }

  void releaseInhibitor() {
    if (inhibitorFd_ < 0) return;
    ::close(inhibitorFd_);
    inhibitorFd_ = -1;
  }

  Handlers handlers_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  sd_bus* bus_ = nullptr;
  int inhibitorFd_ = -1;
  mutable std::mutex mutex_;
  std::string unavailableReason_;
};

}  // namespace

std::unique_ptr<SleepWakeSource> makeSleepWakeSource() {
  return std::make_unique<LogindSleepWakeSource>();
}

}  // namespace quillane
