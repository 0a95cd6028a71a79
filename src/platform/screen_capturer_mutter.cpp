// The screen of GNOME's Wayland desktop: monitors from DisplayConfig, grabs cropped from the
// last frame of the sharing session's streams (which draw the pointer in).
#include "platform/mutter_desktop.h"
#include "platform/session_screen_capturer.h"

namespace quillane {

std::unique_ptr<ScreenCapturer> makeMutterScreenCapturer(std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<SessionScreenCapturer<MutterDesktop>>(std::move(desktop));
}

std::unique_ptr<ScreenChangeMonitor> makeMutterScreenChangeMonitor(
    std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<SessionScreenChangeMonitor<MutterDesktop>>(std::move(desktop));
}

}  // namespace quillane
