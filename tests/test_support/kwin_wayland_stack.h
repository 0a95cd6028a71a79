#pragma once
// A headless KDE Plasma Wayland session of the test's own: in a fresh runtime folder (mode 0700,
// also the home of its programs), a private session bus that starts nothing by itself,
// PipeWire with WirePlumber, KWin with one 1920×1080 virtual output on a Wayland socket named
// after the folder (software rendered), and, unless asked not to, the desktop portal as Plasma
// runs it: the permission store (its data in the runtime folder), KDE's portal backend and
// xdg-desktop-portal. Every program is started here, each once the one it needs answers, and
// stopped by its process id when the object goes, the portal first and the bus last.
//
// KWin is run from a plain copy of its binary: the installed one carries a file capability
// (cap_sys_resource) that containers refuse to grant, and a copy has none. Its restricted
// protocols (fake input, screen cast), which KDE's portal backend uses, are open to every
// client of the session.
//
// Starting it takes a few seconds: a fixture shares one stack across its tests
// (SetUpTestSuite).
//
//   KwinWaylandStack stack;                      // or KwinWaylandStack({.portal = false})
//   if (!stack.ready()) GTEST_SKIP() << stack.whyNotReady();
//   auto window = stack.startRecorder();         // the tests' Wayland client, full screen
//   daemonEnvironment = stack.environment();     // the session as a user service sees it
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/private_wayland_session.h"
#include "test_support/spawned_process.h"

namespace quillane {

class KwinWaylandStack : public PrivateWaylandSession {
 public:
  struct Options {
    // Whether the desktop portal runs (without it, the session has no portal at all).
    bool portal = true;
  };

  static constexpr const char* kKwin = "/usr/bin/kwin_wayland";
  static constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
  static constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
  static constexpr const char* kKdePortal =
      "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
  // KDE's portal backend draws its dialogs through Qt's Wayland platform (qtwayland5).
  static constexpr const char* kQtWayland =
      "/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so";

  KwinWaylandStack() : KwinWaylandStack(Options{}) {}
  explicit KwinWaylandStack(Options options)
      : PrivateWaylandSession("KDE", BusActivation::none, programs(options)) {
    if (!ready()) return;
    const auto kwinCopy = runtimeFolder() / "kwin_wayland";
    std::error_code error;
    if (!std::filesystem::copy_file(kKwin, kwinCopy, error)) {
      fail("KWin could not be copied into the runtime folder: " + error.message());
      return;
    }
    startCompositor({kwinCopy.string(), "--virtual", "--width", "1920", "--height", "1080",
                     "--no-lockscreen", "--no-global-shortcuts", "--socket", waylandDisplay()},
                    {"KWIN_WAYLAND_NO_PERMISSION_CHECKS=1"});
    const auto socket = runtimeFolder() / waylandDisplay();
    if (!nameAppears("org.kde.KWin") ||
        !eventually([&] { return std::filesystem::exists(socket); }, kStartLimit)) {
      fail("KWin did not appear on the session bus within " + seconds());
      return;
    }
    if (options.portal) startPortal();
  }

  ~KwinWaylandStack() {
    // The portal goes before the compositor it draws on.
    portal_.reset();
    kdePortal_.reset();
    permissionStore_.reset();
  }

  // What of the stack (with `options`) this machine lacks, or empty.
  static std::string missingPrograms() { return missingPrograms(Options{}); }
  static std::string missingPrograms(Options options) {
    return PrivateWaylandSession::missingPrograms(programs(options));
  }

  // The portal's sessions now, of every application (their object paths): a screen is shared,
  // and Plasma shows so, while one is listed.
  std::vector<std::string> portalSessions() const {
    const std::string root = "/org/freedesktop/portal/desktop/session";
    std::vector<std::string> sessions;
    for (const auto& application : childNodes("org.freedesktop.portal.Desktop", root)) {
      for (const auto& name :
           childNodes("org.freedesktop.portal.Desktop", root + "/" + application)) {
        sessions.push_back(root + "/" + application + "/" + name);
      }
    }
    return sessions;
  }

 private:
  static std::vector<std::string> programs(Options options) {
    std::vector<std::string> needed{kKwin};
    if (options.portal)
      needed.insert(needed.end(), {kPermissionStore, kPortal, kKdePortal, kQtWayland});
    return needed;
  }

  void startPortal() {
    // The permission store keeps the portal's grants in XDG_DATA_HOME, the runtime folder.
    permissionStore_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{kPermissionStore, "--replace"}, programEnvironment());
    if (!nameAppears("org.freedesktop.impl.portal.PermissionStore")) {
      return fail("the permission store did not appear on the session bus within " + seconds());
    }
    auto kdeEnvironment = programEnvironment();
    kdeEnvironment.push_back("QT_QPA_PLATFORM=wayland");
    kdePortal_ =
        std::make_unique<SpawnedProcess>(std::vector<std::string>{kKdePortal}, kdeEnvironment);
    if (!nameAppears("org.freedesktop.impl.portal.desktop.kde")) {
      return fail("KDE's portal backend did not appear on the session bus within " + seconds());
    }
    // It picks its backends by XDG_CURRENT_DESKTOP (KDE): the one just started.
    portal_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{kPortal, "--replace"},
                                               programEnvironment());
    if (!nameAppears("org.freedesktop.portal.Desktop")) {
      return fail("the desktop portal did not appear on the session bus within " + seconds());
    }
  }

  std::unique_ptr<SpawnedProcess> permissionStore_;
  std::unique_ptr<SpawnedProcess> kdePortal_;
  std::unique_ptr<SpawnedProcess> portal_;
};

}  // namespace quillane
