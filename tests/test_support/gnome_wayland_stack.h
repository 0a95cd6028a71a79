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
#include <string>
#include <vector>

#include "test_support/private_wayland_session.h"

namespace quillane {

class GnomeWaylandStack : public PrivateWaylandSession {
 public:
  GnomeWaylandStack() : PrivateWaylandSession("GNOME", BusActivation::standard, {kMutter}) {
    if (!ready()) return;
    startCompositor({"mutter", "--wayland", "--headless", "--no-x11", "--virtual-monitor",
                     "1920x1080", "--wayland-display=" + waylandDisplay()},
                    {});
    if (!nameAppears("org.gnome.Mutter.ScreenCast")) {
      fail("mutter's screen-cast service did not appear on the session bus within " + seconds());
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

 private:
  static constexpr const char* kMutter = "/usr/bin/mutter";
};

}  // namespace quillane
