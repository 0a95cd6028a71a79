#pragma once
// The session a headless Wayland desktop of a test runs in, and what its stacks (see
// gnome_wayland_stack.h, kwin_wayland_stack.h) have in common: a fresh runtime folder (mode
// 0700, also the home of its programs), a private session bus listening in it, PipeWire with
// WirePlumber on that bus, and the compositor the stack starts in it. Each program is stopped by
// its process id, the compositor first (a stack stops what runs on it before), the bus last.
//
//   class MyStack : public PrivateWaylandSession {
//    public:
//     MyStack() : PrivateWaylandSession("KDE", BusActivation::none, {"/usr/bin/kwin_wayland"}) {
//       if (!ready()) return;
//       startCompositor({"kwin_wayland", "--socket", waylandDisplay()}, {});
//       if (!nameAppears("org.kde.KWin")) return fail("KWin did not start");
//     }
//   };
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"
#include "test_support/wayland_recorder.h"

namespace quillane {

class PrivateWaylandSession {
 public:
  // How long each program of a stack may take to come up.
  static constexpr std::chrono::milliseconds kStartLimit{60'000};

  enum class BusActivation {
    // The bus starts the session services installed on the machine when they are asked for.
    standard,
    // The bus starts nothing: every service is a program the stack started itself, and a call
    // to one that is not there fails at once.
    none,
  };

  // `desktop` is what XDG_CURRENT_DESKTOP names ("GNOME", "KDE"); nothing starts when one of
  // `programs` (absolute paths, besides the session's own) is missing.
  PrivateWaylandSession(std::string desktop, BusActivation activation,
                        const std::vector<std::string>& programs)
      : desktop_(std::move(desktop)) {
    why_ = missingPrograms(programs);
    if (!why_.empty()) return;
    const std::string folder = runtime_.path().string();
    busAddress_ = "unix:path=" + folder + "/bus";
    waylandDisplay_ = "wayland-" + runtime_.path().filename().string();
    std::vector<std::string> busArguments{"dbus-daemon", "--nofork", "--print-address=1"};
    if (activation == BusActivation::standard) {
      busArguments.insert(busArguments.end(), {"--session", "--address=" + busAddress_});
    } else {
      const auto config = runtime_.path() / "bus.conf";
      std::ofstream(config) << "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>"
                            << busAddress_
                            << "</listen>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n";
      busArguments.push_back("--config-file=" + config.string());
    }
    // The bus goes first: PipeWire, WirePlumber and the compositor find it in the environment.
    bus_ = std::make_unique<SpawnedProcess>(busArguments, programEnvironment());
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
    ready_ = true;
  }

  ~PrivateWaylandSession() {
    // The compositor leaves first, so its clients see it go rather than lose their bus.
    compositor_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
  }
  PrivateWaylandSession(const PrivateWaylandSession&) = delete;
  PrivateWaylandSession& operator=(const PrivateWaylandSession&) = delete;

  // Which of the session's programs and `programs` (absolute paths of programs or plugins) are
  // not here, as a sentence, or empty.
  static std::string missingPrograms(const std::vector<std::string>& programs) {
    std::vector<std::string> all{"/usr/bin/dbus-daemon", "/usr/bin/pipewire",
                                 "/usr/bin/wireplumber"};
    all.insert(all.end(), programs.begin(), programs.end());
    std::string missing;
    for (const auto& program : all) {
      // A program must run; a plugin (a shared library) be readable.
      if (::access(program.c_str(), program.ends_with(".so") ? R_OK : X_OK) != 0) {
        missing += (missing.empty() ? "" : ", ") + program;
      }
    }
    return missing.empty() ? "" : missing + " not installed (scripts/setup.sh installs them)";
  }

  bool ready() const { return ready_; }
  const std::string& whyNotReady() const { return why_; }

  const std::filesystem::path& runtimeFolder() const { return runtime_.path(); }
  const std::string& busAddress() const { return busAddress_; }
  // The compositor's Wayland socket's name inside the runtime folder.
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  pid_t compositorPid() const { return compositor_ ? compositor_->pid() : 0; }

  // The session's variables as a user service of the desktop gets them.
  std::vector<std::string> environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_.path().string(),
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "WAYLAND_DISPLAY=" + waylandDisplay_,
            "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=" + desktop_};
  }

  // Starts the recording client (see tests/tools/wayland_recording_client.cpp) with `arguments`
  // and waits until its picture is on the screen; null when it does not get there.
  std::unique_ptr<SpawnedProcess> startRecorder(const std::vector<std::string>& arguments = {}) {
    return startWaylandRecorder(environment(), arguments, kStartLimit);
  }

  // What the session's own programs get besides: settings in memory and the home in the runtime
  // folder, so nothing is read from or written to the machine's user, and stacks of tests that
  // run at once stay apart.
  std::vector<std::string> programEnvironment() const {
    auto variables = environment();
    const std::string folder = runtime_.path().string();
    variables.insert(variables.end(),
                     {"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                      "XDG_STATE_HOME=" + folder + "/state", "XDG_DATA_HOME=" + folder + "/data",
                      "XDG_CACHE_HOME=" + folder + "/cache", "GSETTINGS_BACKEND=memory"});
    return variables;
  }

  // Whether `name` has an owner on the session's bus.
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

  // The names of the child nodes of object `path` of `service`.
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

  // `dbus-monitor` on the session's bus showing the messages that match `rules` (match rules
  // as dbus-monitor takes them), once it watches; null when it does not get there.
  std::unique_ptr<SpawnedProcess> watchBus(const std::vector<std::string>& rules) const {
    std::vector<std::string> argv{"dbus-monitor", "--address", busAddress_};
    argv.insert(argv.end(), rules.begin(), rules.end());
    auto monitor = std::make_unique<SpawnedProcess>(argv);
    // Turning into a monitor, it loses its own name on the bus.
    if (monitor->waitForMatch(
            [](const std::string& line) { return line.find("member=NameLost") != line.npos; },
            kStartLimit) < 0) {
      return nullptr;
    }
    return monitor;
  }

 protected:
  // A new connection to the session's bus (the caller closes it), null when it cannot connect.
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

  // Runs the compositor, its environment the session's programs' and `extra` (which replaces
  // entries of the same name).
  void startCompositor(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra) {
    auto variables = programEnvironment();
    for (const auto& entry : extra) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(variables, [&](const std::string& kept) { return kept.starts_with(name); });
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    compositor_ = std::make_unique<SpawnedProcess>(argv, variables);
  }
  // Marks the stack as not ready, for `why`.
  void fail(std::string why) {
    why_ = std::move(why);
    ready_ = false;
  }
  static std::string seconds(std::chrono::milliseconds limit = kStartLimit) {
    return std::to_string(limit.count() / 1000) + " s";
  }

 private:
  const std::string desktop_;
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
