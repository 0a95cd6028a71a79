#pragma once
// A private system bus for one test and a fake systemd-logind on it: it owns
// "org.freedesktop.login1", answers Manager.Inhibit with the write end of a pipe (as logind
// does, it learns the inhibitor is released when every copy of that end is closed) and
// emits PrepareForSleep on request. The bus daemon is started on a socket in a folder of the
// test's own, counts as running once it says it listens, and is stopped by its process id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/storage/secure_file.h"
#include "test_support/eventually.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace quillane {

class PrivateSystemBus {
 public:
  // A system bus that starts no service; with `serviceFolder`, a session bus that starts the
  // services described there when they are asked for.
  explicit PrivateSystemBus(const std::filesystem::path& serviceFolder = {}) {
    const auto config = folder_.path() / "bus.conf";
    const std::string activation =
        serviceFolder.empty()
            ? "<type>system</type>"
            : "<type>session</type><servicedir>" + serviceFolder.string() + "</servicedir>";
    writeFileAtomically(config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  )" + activation + R"(
  <listen>unix:path=)" + socket().string() +
                                    R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    try {
      daemon_ = std::make_unique<SpawnedProcess>(
          std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                   "--config-file=" + config.string(), "--print-address=1"});
    } catch (const std::system_error&) {
      return;
    }
    // The address is printed once the bus listens: a socket file alone may not accept yet.
    listening_ = daemon_->waitForMatch([](const std::string& line) { return !line.empty(); }) >= 0;
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool running() const { return listening_; }
  std::string address() const { return "unix:path=" + socket().string(); }

 private:
  std::filesystem::path socket() const { return folder_.path() / "system_bus_socket"; }

  TempDir folder_;
  std::unique_ptr<SpawnedProcess> daemon_;
  bool listening_ = false;
};

class FakeLogin1 {
 public:
  explicit FakeLogin1(const std::string& busAddress) {
    thread_ = std::thread([this, busAddress] { run(busAddress); });
    eventually([&] { return ready_.load() || failed_.load(); });
  }
  ~FakeLogin1() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : inhibitorReadEnds_) ::close(fd);
  }
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  bool ready() const { return ready_; }
  // Inhibit calls answered so far ("what:who:why:mode" each).
  std::vector<std::string> inhibitCalls() const {
    std::lock_guard guard(lock_);
    return inhibitCalls_;
  }
  // Inhibitors handed out whose every copy is still open.
  std::size_t heldInhibitors() const {
    std::lock_guard guard(lock_);
    std::size_t held = 0;
    for (int fd : inhibitorReadEnds_) {
      char byte;
      const ssize_t got = ::read(fd, &byte, 1);  // non-blocking: EAGAIN while held, 0 at EOF
      if (got < 0 && errno == EAGAIN) ++held;
    }
    return held;
  }
  // Emits PrepareForSleep(goingToSleep) from the bus thread.
  void announceSleep(bool goingToSleep) {
    std::lock_guard guard(lock_);
    pendingSignals_.push_back(goingToSleep);
  }

 private:
  void run(const std::string& busAddress) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, busAddress.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_negotiate_fds(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      failed_ = true;
      if (bus) sd_bus_unref(bus);
      return;
    }
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin1::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", vtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
      failed_ = true;
      sd_bus_flush_close_unref(bus);
      return;
    }
    ready_ = true;
    while (!stopping_) {
      std::vector<bool> signals;
      {
        std::lock_guard guard(lock_);
        signals.swap(pendingSignals_);
      }
      for (bool goingToSleep : signals) {
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", goingToSleep ? 1 : 0);
      }
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus, 5'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  static int onInhibit(sd_bus_message* call, void* userData, sd_bus_error*) {
    auto* self = static_cast<FakeLogin1*>(userData);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    {
      std::lock_guard guard(self->lock_);
      self->inhibitCalls_.push_back(std::string(what) + ":" + who + ":" + why + ":" + mode);
      self->inhibitorReadEnds_.push_back(ends[0]);
    }
    const int r = sd_bus_reply_method_return(call, "h", ends[1]);
    ::close(ends[1]);  // the caller holds the only copy now
    return r;
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex lock_;
  std::vector<std::string> inhibitCalls_;
  std::vector<int> inhibitorReadEnds_;
  std::vector<bool> pendingSignals_;
};

}  // namespace quillane
