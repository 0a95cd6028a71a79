#pragma once
// A headless GNOME Wayland session of the test's own: in a fresh runtime folder (mode 0700, also
// the home of its programs), a private session bus, PipeWire with WirePlumber, and mutter with
// virtual monitors (one 1920×1080 one unless told otherwise) on a Wayland socket named after
// the folder, software rendered. Ready once mutter's screen-cast service answers on that bus
// and the monitors are where the options put them. Each program is stopped by its process id
// when the object goes, the compositor first.
//
// Starting it takes a few seconds and the compositor's software rendering is costly: a fixture
// shares one stack across its tests (SetUpTestSuite).
//
//   GnomeWaylandStack stack;
//   if (!stack.ready()) GTEST_SKIP() << stack.whyNotReady();
//   auto window = stack.startRecorder();        // the tests' Wayland client, full screen
//   daemonEnvironment = stack.environment();    // the session as a user service sees it
//
// Owners' configurations: monitors side by side at scales of their own, in GNOME's logical
// layout (what fractional scaling gives) or its default physical one:
//
//   GnomeWaylandStack stack({.monitors = {{"1920x1080", 0, 0, 2}, {"1280x720", 960, 0, 1}},
//                            .logicalLayout = true});
//   stack.switchOff(1);                          // the owner switches the second one off
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support/private_wayland_session.h"

namespace quillane {

class GnomeWaylandStack : public PrivateWaylandSession {
 public:
  // A virtual monitor: its mode ("1920x1080") and its logical monitor's place and scale. The
  // first one is the primary one; the connectors are Meta-0, Meta-1, … in this order.
  struct Monitor {
    std::string mode = "1920x1080";
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1;
  };
  struct Options {
    std::vector<Monitor> monitors{Monitor{}};
    // GNOME's logical layout (its "scale-monitor-framebuffer" experimental feature), else its
    // default physical one.
    bool logicalLayout = false;
  };

  GnomeWaylandStack() : GnomeWaylandStack(Options{}) {}
  explicit GnomeWaylandStack(const Options& options)
      : PrivateWaylandSession("GNOME", BusActivation::standard, {kMutter}),
        monitors_(options.monitors) {
    if (!ready()) return;
    std::vector<std::string> argv{"mutter", "--wayland", "--headless", "--no-x11"};
    for (const Monitor& monitor : options.monitors) {
      argv.insert(argv.end(), {"--virtual-monitor", monitor.mode});
    }
    argv.push_back("--wayland-display=" + waylandDisplay());
    // Windows shown whole at once: mutter fades and grows a new one in over 250 ms, which a
    // grab right after the recording client's first picture would catch half done.
    std::vector<std::string> extra{"MUTTER_DEBUG_DISABLE_ANIMATIONS=1"};
    if (options.logicalLayout) {
      // Settings from a key file of the session's own, instead of memory.
      const auto folder = runtimeFolder() / "config" / "glib-2.0" / "settings";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "keyfile")
          << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
      extra.push_back("GSETTINGS_BACKEND=keyfile");
    }
    startCompositor(argv, extra);
    if (!nameAppears("org.gnome.Mutter.ScreenCast")) {
      fail("mutter's screen-cast service did not appear on the session bus within " + seconds());
      return;
    }
    const bool placed = options.monitors.size() == 1 && options.monitors[0].x == 0 &&
                        options.monitors[0].y == 0 && options.monitors[0].scale == 1;
    if (!placed) {
      if (const std::string why = placeMonitors(monitors_); !why.empty()) fail(why);
    }
  }

  // What of the stack this machine lacks, or empty.
  static std::string missingPrograms() { return PrivateWaylandSession::missingPrograms({kMutter}); }

  // The screen-cast sessions mutter holds now (their object names, "u1" and so on): a session
  // runs, and GNOME shows that the screen is shared, exactly while one is listed.
  std::vector<std::string> screenCastSessions() const {
    return childNodes("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session");
  }
  // The remote-desktop (input) sessions mutter holds now.
  std::vector<std::string> remoteDesktopSessions() const {
    return childNodes("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session");
  }

  // Switches the `index`th monitor off, as an owner does in GNOME's settings: the others stay
  // where they are (the first of them primary) and it is left out of the layout. Why it could
  // not, or empty.
  std::string switchOff(std::size_t index) {
    std::vector<bool> shown(monitors_.size(), true);
    if (index >= shown.size()) return "there is no monitor " + std::to_string(index);
    shown[index] = false;
    return placeMonitors(monitors_, shown);
  }

 private:
  static constexpr const char* kMutter = "/usr/bin/mutter";
  static constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
  static constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

  const std::vector<Monitor> monitors_;

  // Puts the monitors where `monitors` says through DisplayConfig (GetCurrentState for the
  // serial and each connector's current mode, then ApplyMonitorsConfig, kept until mutter
  // stops), leaving out those `shown` marks false; why it could not, or empty.
  std::string placeMonitors(const std::vector<Monitor>& monitors, std::vector<bool> shown = {}) {
    shown.resize(monitors.size(), true);
    sd_bus* bus = connect();
    if (!bus) return "cannot connect to the session bus";
    sd_bus_message* state = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t serial = 0;
    std::map<std::string, std::string> modes;  // by connector
    if (sd_bus_call_method(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                           "GetCurrentState", &error, &state, "") >= 0) {
      readModes(state, serial, modes);
    }
    std::string why;
    if (modes.size() != monitors.size()) {
      why = "mutter lists " + std::to_string(modes.size()) + " monitors";
    } else {
      sd_bus_message* apply = nullptr;
      sd_bus_message_new_method_call(bus, &apply, kDisplayConfig, kDisplayConfigPath,
                                     kDisplayConfig, "ApplyMonitorsConfig");
      // (serial, method 1: temporary, a(iiduba(ssa{sv})) logical monitors, a{sv} properties)
      sd_bus_message_append(apply, "uu", serial, 1u);
      sd_bus_message_open_container(apply, 'a', "(iiduba(ssa{sv}))");
      bool primary = true;
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!shown[i]) continue;
        const std::string connector = "Meta-" + std::to_string(i);
        sd_bus_message_append(apply, "(iiduba(ssa{sv}))", monitors[i].x, monitors[i].y,
                              monitors[i].scale, 0u, std::exchange(primary, false), 1,
                              connector.c_str(), modes[connector].c_str(), 0);
      }
      sd_bus_message_close_container(apply);
      sd_bus_message_append(apply, "a{sv}", 0);
      sd_bus_error applyError = SD_BUS_ERROR_NULL;
      if (sd_bus_call(bus, apply, 0, &applyError, nullptr) < 0) {
        why = std::string("mutter refused the monitors' places: ") +
              (applyError.message ? applyError.message : "no reason");
      }
      sd_bus_error_free(&applyError);
      sd_bus_message_unref(apply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(state);
    sd_bus_flush_close_unref(bus);
    return why;
  }

  // The serial and each connector's current mode id from GetCurrentState's reply.
  static void readModes(sd_bus_message* m, std::uint32_t& serial,
                        std::map<std::string, std::string>& modes) {
    if (sd_bus_message_read(m, "u", &serial) < 0 ||
        sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0) {
      return;
    }
    while (sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") > 0) {
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *number = nullptr;
      sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &number);
      std::string current;
      sd_bus_message_enter_container(m, 'a', "(siiddada{sv})");
      while (sd_bus_message_enter_container(m, 'r', "siiddada{sv}") > 0) {
        const char* id = nullptr;
        std::int32_t width = 0, height = 0;
        double rate = 0, preferred = 0;
        sd_bus_message_read(m, "siidd", &id, &width, &height, &rate, &preferred);
        sd_bus_message_skip(m, "ad");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
          const char* key = nullptr;
          int flag = 0;
          sd_bus_message_read(m, "s", &key);
          if (key && std::string(key) == "is-current") {
            sd_bus_message_read(m, "v", "b", &flag);
            if (flag && id) current = id;
          } else {
            sd_bus_message_skip(m, "v");
          }
          sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);  // properties
        sd_bus_message_exit_container(m);  // mode
      }
      sd_bus_message_exit_container(m);  // modes
      sd_bus_message_skip(m, "a{sv}");
      sd_bus_message_exit_container(m);  // monitor
      if (connector) modes[connector] = current;
    }
  }
};

}  // namespace quillane
