#pragma once
// A headless GNOME Wayland session of the test's own: in a fresh runtime folder (mode 0700, also
// the home of its programs), a private session bus, PipeWire with WirePlumber, and mutter with
// one 1920×1080 virtual monitor on a Wayland socket named after the folder, software rendered.
// Ready once mutter's screen-cast service answers on that bus. Each program is stopped by its
// process id when the object goes, the compositor first.
//
// Starting it takes a few seconds and the compositor's software rendering is costly: a fixture
// shares one stack across its tests (SetUpTestSuite).
//
//   GnomeWaylandStack stack;
//   if (!stack.ready()) GTEST_SKIP() << stack.whyNotReady();
//   auto window = stack.startRecorder();        // the tests' Wayland client, full screen
//   daemonEnvironment = stack.environment();    // the session as a user service sees it
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"
#include "test_support/wayland_recorder.h"

namespace quillane {

class GnomeWaylandStack {
 public:
  GnomeWaylandStack() {
    why_ = missingPrograms();
    if (!why_.empty()) return;
    const std::string folder = runtime_.path().string();
    busAddress_ = "unix:path=" + folder + "/bus";
    waylandDisplay_ = "wayland-" + runtime_.path().filename().string();
    // The bus goes first: PipeWire, WirePlumber and mutter find it in the environment.
    bus_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--address=" + busAddress_, "--nofork",
                                 "--print-address=1"},
        programEnvironment());
    if (bus_->waitForMatch([](const std::string& line) { return !line.empty(); }, kStartLimit) <
        0) {
      why_ = "the private session bus did not start";
      return;
    }
    pipewire_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{"pipewire"},
                                                 programEnvironment());
    // WirePlumber links the screen-cast node to its reader; it needs PipeWire's socket.
    if (!eventually([&] { return std::filesystem::exists(runtime_.path() / "pipewire-0"); },
                    kStartLimit)) {
      why_ = "PipeWire made no socket";
      return;
    }
    wireplumber_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{"wireplumber"},
                                                    programEnvironment());
    compositor_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"mutter", "--wayland", "--headless", "--no-x11",
                                 "--virtual-monitor", "1920x1080",
                                 "--wayland-display=" + waylandDisplay_},
        programEnvironment());
    if (!nameAppears("org.gnome.Mutter.ScreenCast")) {
      why_ = "mutter's screen-cast service did not appear on the session bus within " +
             std::to_string(kStartLimit.count() / 1000) + " s";
      return;
    }
    ready_ = true;
  }

  ~GnomeWaylandStack() {
    // The compositor leaves first, so its clients see it go rather than lose their bus.
    compositor_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
  }
  GnomeWaylandStack(const GnomeWaylandStack&) = delete;
  GnomeWaylandStack& operator=(const GnomeWaylandStack&) = delete;

  // What of the stack this machine lacks, or empty.
  static std::string missingPrograms() {
    std::string missing;
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
      if (::access(("/usr/bin/" + std::string(program)).c_str(), X_OK) != 0) {
        missing += (missing.empty() ? "" : ", ") + std::string(program);
      }
    }
    return missing.empty() ? "" : missing + " not installed (scripts/setup.sh installs them)";
  }

  bool ready() const { return ready_; }
  const std::string& whyNotReady() const { return why_; }

  const std::filesystem::path& runtimeFolder() const { return runtime_.path(); }
  const std::string& busAddress() const { return busAddress_; }
  // The Wayland socket's name inside the runtime folder.
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  pid_t compositorPid() const { return compositor_ ? compositor_->pid() : 0; }

  // The session's variables as a user service of the desktop gets them.
  std::vector<std::string> environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_.path().string(),
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "WAYLAND_DISPLAY=" + waylandDisplay_,
            "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME"};
  }

  // Starts the recording client (see tests/tools/wayland_recording_client.cpp) with `arguments`
  // and waits until its picture is on the screen; null when it does not get there.
  std::unique_ptr<SpawnedProcess> startRecorder(const std::vector<std::string>& arguments = {}) {
    return startWaylandRecorder(environment(), arguments, kStartLimit);
  }

  // Whether `name` has an owner on the stack's bus.
  bool nameHasOwner(const std::string& name) const {
    sd_bus* bus = connect();
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return owned != 0;
  }

  // The screen-cast sessions mutter holds now (their object names, "u1" and so on): a session
  // runs, and GNOME shows that the screen is shared, exactly while one is listed.
  std::vector<std::string> screenCastSessions() const {
    return childNodes("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session");
  }
  // The remote-desktop (input) sessions mutter holds now.
  std::vector<std::string> remoteDesktopSessions() const {
    return childNodes("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session");
  }

 private:
  static constexpr std::chrono::milliseconds kStartLimit{60'000};

  std::vector<std::string> programEnvironment() const {
    auto variables = environment();
    const std::string folder = runtime_.path().string();
    // Settings in memory and the home in the runtime folder: nothing is read from or written to
    // the machine's user, and stacks of tests that run at once stay apart.
    variables.insert(variables.end(),
                     {"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                      "XDG_STATE_HOME=" + folder + "/state", "XDG_DATA_HOME=" + folder + "/data",
                      "XDG_CACHE_HOME=" + folder + "/cache", "GSETTINGS_BACKEND=memory"});
    return variables;
  }

  // Waits (up to kStartLimit) for `name` to get an owner, asking on a new connection every
  // 50 ms rather than at the pace of `eventually`.
  bool nameAppears(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!nameHasOwner(name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  sd_bus* connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, busAddress_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

  std::vector<std::string> childNodes(const std::string& service, const std::string& path) const {
    std::vector<std::string> names;
    sd_bus* bus = connect();
    if (!bus) return names;
    sd_bus_message* reply = nullptr;
    const char* xml = nullptr;
    if (sd_bus_call_method(bus, service.c_str(), path.c_str(),
                           "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, &reply,
                           "") >= 0 &&
        sd_bus_message_read(reply, "s", &xml) >= 0) {
      const std::string text = xml;
      const std::string marker = "<node name=\"";
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        at += marker.size();
        names.push_back(text.substr(at, text.find('"', at) - at));
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return names;
  }

  TempDir runtime_;
  std::string busAddress_;
  std::string waylandDisplay_;
  std::unique_ptr<SpawnedProcess> bus_;
  std::unique_ptr<SpawnedProcess> pipewire_;
  std::unique_ptr<SpawnedProcess> wireplumber_;
  std::unique_ptr<SpawnedProcess> compositor_;
  std::string why_;
  bool ready_ = false;
};

}  // namespace quillane
