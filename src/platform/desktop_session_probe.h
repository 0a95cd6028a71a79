#pragma once
// Which kind of graphical session the owner's desktop runs, and which backend of this daemon
// sees and drives it. An X11 session is served through its X display. A Wayland session is
// served where a backend knows its compositor (GNOME, through its own screen cast and remote
// desktop services on the session bus; wlroots compositors such as sway, through their own
// screencopy and virtual input protocols; other desktops, such as KDE Plasma, through the
// desktop portal's remote desktop and screen cast); elsewhere the X display that DISPLAY names
// (XWayland) holds only the X programs, so its picture would be black or partial and injected input
// would reach only X windows: no backend serves it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

enum class DesktopBackendKind { none, x11, gnomeWayland, wlroots, portal };

// How the owner's reports name a backend: "X11", "GNOME (Wayland)", "wlroots (Wayland)",
// "desktop portal (Wayland)", "none".
std::string_view desktopBackendName(DesktopBackendKind kind);

class DesktopSessionProbe {
 public:
  virtual ~DesktopSessionProbe() = default;
  // True when the owner's graphical session is a Wayland session.
  virtual bool isWaylandSession() = 0;
  // The backend that serves the desktop: X11 outside Wayland; on Wayland, the one whose
  // compositor answers; none when no backend does.
  virtual DesktopBackendKind desktopBackend() = 0;
  // No backend serves the desktop: snapshots, live screen and input are refused.
  bool unserved() { return desktopBackend() == DesktopBackendKind::none; }
};

// One environment variable's value; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// Whether a name has an owner on the user's session bus.
using SessionBusNameCheck = std::function<bool(const std::string& name)>;
// Whether the Wayland compositor offers the wlroots desktop's protocols, or the desktop portal
// its remote desktop and screen cast.
using CompositorCheck = std::function<bool()>;

// The process environment (or `lookup`, for tests): a Wayland session when XDG_SESSION_TYPE is
// "wayland" or WAYLAND_DISPLAY is set and not empty. A user service inherits the user manager's
// environment, into which the desktop imports its session's, so the daemon's own environment
// is the one to read; each call reads it anew. On Wayland, GNOME's backend serves when
// org.gnome.Mutter.ScreenCast has an owner on the session bus (or as `hasOwner` says, for
// tests); else the wlroots backend serves when the compositor in WAYLAND_DISPLAY offers
// screencopy and the virtual pointer and keyboard (or as `offersWlroots` says); else the portal
// backend serves when org.freedesktop.portal.Desktop offers RemoteDesktop and ScreenCast (or as
// `offersPortal` says). Each is asked once: the choice stands for the daemon's life.
std::unique_ptr<DesktopSessionProbe> makeDesktopSessionProbe(EnvironmentLookup lookup = {},
                                                             SessionBusNameCheck hasOwner = {},
                                                             CompositorCheck offersWlroots = {},
                                                             CompositorCheck offersPortal = {});

}  // namespace quillane
