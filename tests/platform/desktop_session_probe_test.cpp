#include "platform/desktop_session_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillane {
namespace {

TEST(DesktopSessionProbe, AWaylandSessionIsToldBySessionTypeOrWaylandDisplay) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> environment;
    bool wayland;
  } rows[] = {
      {"nothing set", {}, false},
      {"an X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false},
      {"a text console", {{"XDG_SESSION_TYPE", "tty"}}, false},
      {"session type wayland", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, true},
      {"a Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true},
      {"an empty Wayland display", {{"WAYLAND_DISPLAY", ""}}, false},
  };
  for (const auto& row : rows) {
    auto probe = makeDesktopSessionProbe([&](const char* name) -> std::optional<std::string> {
      auto found = row.environment.find(name);
      if (found == row.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(probe->isWaylandSession(), row.wayland) << row.name;
  }
}

TEST(DesktopSessionProbe, WaylandIsServedByGnomeThenWlrootsThenThePortalEachAskedOnce) {
  struct Row {
    const char* name;
    const char* sessionType;
    bool gnome;
    bool wlroots;
    bool portal;
    DesktopBackendKind backend;
  } rows[] = {
      {"X11 asks nothing", "x11", true, true, true, DesktopBackendKind::x11},
      {"GNOME before wlroots", "wayland", true, true, true, DesktopBackendKind::gnomeWayland},
      {"wlroots before the portal", "wayland", false, true, true, DesktopBackendKind::wlroots},
      {"the portal", "wayland", false, false, true, DesktopBackendKind::portal},
      {"none of them", "wayland", false, false, false, DesktopBackendKind::none},
  };
  for (const auto& row : rows) {
    int gnomeAsked = 0;
    int wlrootsAsked = 0;
    int portalAsked = 0;
    auto probe = makeDesktopSessionProbe(
        [&](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "XDG_SESSION_TYPE") return row.sessionType;
          return std::nullopt;
        },
        [&](const std::string& name) {
          ++gnomeAsked;
          return row.gnome && name == "org.gnome.Mutter.ScreenCast";
        },
        [&] {
          ++wlrootsAsked;
          return row.wlroots;
        },
        [&] {
          ++portalAsked;
          return row.portal;
        });
    EXPECT_EQ(probe->desktopBackend(), row.backend) << row.name;
    EXPECT_EQ(probe->desktopBackend(), row.backend) << row.name;
    EXPECT_EQ(probe->unserved(), row.backend == DesktopBackendKind::none) << row.name;
    const bool wayland = std::string(row.sessionType) == "wayland";
    EXPECT_EQ(gnomeAsked, wayland ? 1 : 0) << row.name;
    EXPECT_EQ(wlrootsAsked, wayland && !row.gnome ? 1 : 0) << row.name;
    EXPECT_EQ(portalAsked, wayland && !row.gnome && !row.wlroots ? 1 : 0) << row.name;
  }
}

}  // namespace
}  // namespace quillane
