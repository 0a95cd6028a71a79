#include "platform/desktop_backend.h"

#include "platform/mutter_desktop.h"
#include "platform/portal_desktop.h"
#include "platform/window_lister_kwin.h"
#include "platform/wlroots_desktop.h"

namespace quillane {

DesktopBackend makeDesktopBackend(DesktopBackendKind kind, const DesktopBackendOptions& options) {
  if (kind == DesktopBackendKind::gnomeWayland) {
    auto desktop = MutterDesktop::make(MutterDesktop::Options{
        .busAddress = options.sessionBusAddress,
        .pipeWire = {.socketPath = options.pipeWireSocket},
        .waylandDisplay = options.waylandDisplay,
        .delay = options.delay,
    });
    return DesktopBackend{
        .kind = kind,
        .makeCapturer = [desktop] { return makeMutterScreenCapturer(desktop); },
        .makeChangeMonitor = [desktop] { return makeMutterScreenChangeMonitor(desktop); },
        .injector = makeMutterInputInjector(desktop),
        .windows = makeUnlistedWindowLister(),
        .windowsListed = false,
        .snapshotFeed = false,
    };
  }
  if (kind == DesktopBackendKind::portal) {
    auto desktop = PortalDesktop::make(PortalDesktop::Options{
        .busAddress = options.sessionBusAddress,
        .tokenFile = options.portalTokenFile,
        .refusalFile = options.portalRefusalFile,
        .delay = options.delay,
        .waylandDisplay = options.waylandDisplay,
    });
    // The portal lists no windows; KDE Plasma's KWin does, through a script.
    const bool kwin = kwinScriptingOffered(options.sessionBusAddress);
    return DesktopBackend{
        .kind = kind,
        .makeCapturer = [desktop] { return makePortalScreenCapturer(desktop); },
        .makeChangeMonitor = [desktop] { return makePortalScreenChangeMonitor(desktop); },
        .injector = makePortalInputInjector(desktop),
        .windows =
            kwin ? makeKWinWindowLister(options.sessionBusAddress) : makeUnlistedWindowLister(),
        .windowsListed = kwin,
        .snapshotFeed = false,
    };
  }
  if (kind == DesktopBackendKind::wlroots) {
    const std::string socket = options.waylandDisplay;
    return DesktopBackend{
        .kind = kind,
        .makeCapturer = [socket] { return makeWlrootsScreenCapturer(socket); },
        .makeChangeMonitor = [socket] { return makeWlrootsScreenChangeMonitor(socket); },
        .injector = makeWlrootsInputInjector(socket),
        .windows = makeWlrootsWindowLister(socket),
        .snapshotFeed = true,
    };
  }
  const std::string display = options.x11Display;
  return DesktopBackend{
      .kind = kind,
      .makeCapturer =
          [display] {
            return makeScreenCapturer(display, std::chrono::seconds(3), PointerInGrabs::drawn);
          },
      .makeChangeMonitor = [display] { return makeScreenChangeMonitor(display); },
      .injector = makeInputInjector(display),
      .windows = makeWindowLister(display),
      .snapshotFeed = true,
  };
}

}  // namespace quillane
