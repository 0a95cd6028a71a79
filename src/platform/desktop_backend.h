#pragma once
// The pieces that see and drive the owner's desktop, of the backend chosen at start-up (see
// DesktopSessionProbe::desktopBackend). Services above the platform get these pieces and never
// learn which backend made them.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_session_probe.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "platform/screen_sharing_session.h"
#include "platform/window_lister.h"

namespace quillane {

struct DesktopBackend {
  DesktopBackendKind kind = DesktopBackendKind::x11;
  // A new capturer (drawing the pointer) or change monitor for each consumer.
  std::function<std::unique_ptr<ScreenCapturer>()> makeCapturer;
  std::function<std::unique_ptr<ScreenChangeMonitor>()> makeChangeMonitor;
  std::shared_ptr<InputInjector> injector;
  std::shared_ptr<WindowLister> windows;
  // False where the desktop offers no way to list its windows: `windows` then lists none.
  bool windowsListed = true;
  // Whether snapshots are served from a capture feed kept running between requests (X11,
  // where each grab asks the server); a Wayland backend keeps the last frame itself.
  bool snapshotFeed = true;
};

inline constexpr const char* kDesktopPortalTokenFileName = "desktop-portal-token";
// Present while the owner's last answer to the desktop portal's dialog was no.
inline constexpr const char* kDesktopPortalRefusalFileName = "desktop-portal-refused";

struct DesktopBackendOptions {
  // The X display (DISPLAY when empty).
  std::string x11Display;
  // The session bus (the user's when empty) and the PipeWire socket (the user's default when
  // empty) of a Wayland backend.
  std::string sessionBusAddress;
  std::string pipeWireSocket;
  // The Wayland socket of a Wayland backend (WAYLAND_DISPLAY when empty).
  std::string waylandDisplay;
  // Where the desktop portal's restore token is kept (the portal backend): the file
  // kDesktopPortalTokenFileName of the configuration folder.
  std::filesystem::path portalTokenFile;
  // Where the owner's refusal of the portal's dialog is kept: the file
  // kDesktopPortalRefusalFileName of the configuration folder.
  std::filesystem::path portalRefusalFile;
  // Times the close of a screen-sharing session after its last user.
  DelayedCall delay;
};

// The pieces of `kind`. Nothing connects until a piece is first used, but for the portal the
// session bus is asked here whether KWin's scripting answers (then it lists the windows). `none`
// gets the X11 pieces, which the services never use for it.
DesktopBackend makeDesktopBackend(DesktopBackendKind kind, const DesktopBackendOptions& options);

}  // namespace quillane
