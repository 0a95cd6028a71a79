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

}  // namespace
}  // namespace quillane
