// The session type from the environment the daemon was started with; on Wayland, the backend
// from the names on the session bus, else from the compositor's protocols.
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/desktop_session_probe.h"
#include "platform/portal_desktop.h"
#include "platform/session_bus.h"
#include "platform/wlroots_desktop.h"

namespace quillane {
namespace {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool ownedOnUserBus(const std::string& name) {
  const auto bus = SessionBus::connect();
  return bus && bus->nameHasOwner(name);
}

class EnvironmentDesktopSessionProbe final : public DesktopSessionProbe {
 public:
  EnvironmentDesktopSessionProbe(EnvironmentLookup lookup, SessionBusNameCheck hasOwner,
                                 CompositorCheck offersWlroots, CompositorCheck offersPortal)
      : lookup_(lookup ? std::move(lookup) : EnvironmentLookup(processEnvironment)),
        hasOwner_(hasOwner ? std::move(hasOwner) : SessionBusNameCheck(ownedOnUserBus)),
        offersWlroots_(offersWlroots ? std::move(offersWlroots)
                                     : CompositorCheck([] { return wlrootsDesktopOffered(); })),
        offersPortal_(offersPortal ? std::move(offersPortal)
                                   : CompositorCheck([] { return desktopPortalOffered(); })) {}

  bool isWaylandSession() override {
    if (lookup_("XDG_SESSION_TYPE") == "wayland") return true;
    const auto display = lookup_("WAYLAND_DISPLAY");
    return display && !display->empty();
  }

  DesktopBackendKind desktopBackend() override {
    if (!isWaylandSession()) return DesktopBackendKind::x11;
    std::call_once(asked_, [this] {
      if (hasOwner_("org.gnome.Mutter.ScreenCast")) {
        wayland_ = DesktopBackendKind::gnomeWayland;
      } else if (offersWlroots_()) {
        wayland_ = DesktopBackendKind::wlroots;
      } else if (offersPortal_()) {
        wayland_ = DesktopBackendKind::portal;
      }
    });
    return wayland_;
  }

 private:
  const EnvironmentLookup lookup_;
  const SessionBusNameCheck hasOwner_;
  const CompositorCheck offersWlroots_;
  const CompositorCheck offersPortal_;
  std::once_flag asked_;
  DesktopBackendKind wayland_ = DesktopBackendKind::none;
};

}  // namespace

std::string_view desktopBackendName(DesktopBackendKind kind) {
  switch (kind) {
    case DesktopBackendKind::x11:
      return "X11";
    case DesktopBackendKind::gnomeWayland:
      return "GNOME (Wayland)";
    case DesktopBackendKind::wlroots:
      return "wlroots (Wayland)";
    case DesktopBackendKind::portal:
      return "desktop portal (Wayland)";
    case DesktopBackendKind::none:
      break;
  }
  return "none";
}

std::unique_ptr<DesktopSessionProbe> makeDesktopSessionProbe(EnvironmentLookup lookup,
                                                             SessionBusNameCheck hasOwner,
                                                             CompositorCheck offersWlroots,
                                                             CompositorCheck offersPortal) {
  return std::make_unique<EnvironmentDesktopSessionProbe>(
      std::move(lookup), std::move(hasOwner), std::move(offersWlroots), std::move(offersPortal));
}

}  // namespace quillane
