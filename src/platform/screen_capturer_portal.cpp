// The screen through the desktop portal: the one monitor of the portal session's stream, grabs
// cropped from its last frame (pointer drawn in). Asking for the monitors opens the session too
// (the first time, the owner answers a dialog).
#include "platform/portal_desktop.h"
#include "platform/session_screen_capturer.h"

namespace quillane {

std::unique_ptr<ScreenCapturer> makePortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<SessionScreenCapturer<PortalDesktop>>(std::move(desktop));
}

std::unique_ptr<ScreenChangeMonitor> makePortalScreenChangeMonitor(
    std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<SessionScreenChangeMonitor<PortalDesktop>>(std::move(desktop));
}

}  // namespace quillane
