// The screen through the desktop portal: the one monitor of the portal session's stream, grabs
// cropped from its last frame (pointer drawn in). Asking for the monitors opens the session too
// (the first time, the owner answers a dialog); a list of them waits for no dialog under way.
#include "platform/portal_desktop.h"
#include "platform/session_screen_capturer.h"

namespace quillane {
namespace {

class PortalScreenCapturer final : public SessionScreenCapturer<PortalDesktop> {
 public:
  explicit PortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop)
      : SessionScreenCapturer(desktop, desktop) {}

  std::vector<ScreenMonitor> listedMonitors() override { return desktop_->listedMonitors(); }
};

}  // namespace

std::unique_ptr<ScreenCapturer> makePortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalScreenCapturer>(std::move(desktop));
}

std::unique_ptr<ScreenChangeMonitor> makePortalScreenChangeMonitor(
    std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<SessionScreenChangeMonitor<PortalDesktop>>(std::move(desktop));
}

}  // namespace quillane
