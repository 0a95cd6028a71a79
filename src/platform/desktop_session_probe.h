#pragma once
// Which kind of graphical session the owner's desktop runs. The desktop is seen and driven
// through X11 only: in a Wayland session the X display that DISPLAY names (XWayland) holds only
// the X programs, so its picture is black or partial and injected input reaches only X windows.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillane {

class DesktopSessionProbe {
 public:
  virtual ~DesktopSessionProbe() = default;
  // True when the owner's graphical session is a Wayland session.
  virtual bool isWaylandSession() = 0;
};

// One environment variable's value; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (or `lookup`, for tests): a Wayland session when XDG_SESSION_TYPE is
// "wayland" or WAYLAND_DISPLAY is set and not empty. A user service inherits the user manager's
// environment, into which the desktop imports its session's, so the daemon's own environment
// is the one to read. Each call reads it anew.
std::unique_ptr<DesktopSessionProbe> makeDesktopSessionProbe(EnvironmentLookup lookup = {});

}  // namespace quillane
