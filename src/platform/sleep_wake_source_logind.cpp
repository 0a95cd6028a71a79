// The Linux sleep and wake source: systemd-logind announces sleep with PrepareForSleep(true)
// and the wake with PrepareForSleep(false). While awake the source holds a "delay" sleep
// inhibitor, so logind waits (up to its InhibitDelayMaxSec) until the sleep handler has run
// and the inhibitor is released; it is taken again on wake.
//
// The source's thread sleeps in one wait on the bus's descriptor and a stop descriptor, with no
// time limit unless the bus has a deadline of its own (a call awaiting its reply): at rest it
// does not wake at all.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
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

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

class LogindSleepWakeSource final : public SleepWakeSource {
 public:
  static constexpr const char* kThreadName = "sleep-wake";

  LogindSleepWakeSource() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LogindSleepWakeSource() override {
    stop();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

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
    if (stopFd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The bus is opened, used and closed on this thread only.
  void run(std::promise<std::string>& opened) {
    ::pthread_setname_np(::pthread_self(), kThreadName);
    if (stopFd_ < 0) {
      opened.set_value("cannot make a stop descriptor (" + errorText(-errno) + ")");
      return;
    }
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
      if (!waitForTraffic(bus)) break;
    }
    releaseInhibitor();
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    bus_ = nullptr;
  }

  // Sleeps until the bus has something to process, its own deadline passes, or `stop`; false
  // when the bus cannot be waited on or the source is stopping.
  bool waitForTraffic(sd_bus* bus) {
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (fd < 0 || events < 0) return false;
    std::uint64_t deadline = UINT64_MAX;  // microseconds of the monotonic clock
    if (sd_bus_get_timeout(bus, &deadline) < 0) deadline = UINT64_MAX;
    timespec limit{};
    const timespec* limitOrNone = nullptr;
    if (deadline != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowMicros = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      const std::uint64_t left = deadline > nowMicros ? deadline - nowMicros : 0;
      limit.tv_sec = static_cast<time_t>(left / 1'000'000);
      limit.tv_nsec = static_cast<long>(left % 1'000'000) * 1000;
      limitOrNone = &limit;
    }
    pollfd waiting[2] = {{fd, static_cast<short>(events), 0}, {stopFd_, POLLIN, 0}};
    const int ready = ::ppoll(waiting, 2, limitOrNone, nullptr);
    if (ready < 0) return errno == EINTR;
    return (waiting[1].revents & POLLIN) == 0;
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
  // Written once by `stop` to end the thread's wait.
  const int stopFd_;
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
