// Input through the desktop portal's remote desktop session: the pointer in the stream's
// coordinates, evdev buttons and keys, scrolling in pixels, text as keysyms (the portal types
// any keysym). The session's first key is preceded by the keyboard warm-up.
#include "platform/portal_desktop.h"
#include "platform/session_input_injector.h"

namespace quillane {
namespace {

class PortalInputInjector final : public SessionInputInjector<PortalDesktop> {
 public:
  using SessionInputInjector::SessionInputInjector;

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    // Positive pixels scroll up and left, the portal's down and right.
    if (auto session = use()) session->scrollPixels(-deltaY, -deltaX);
  }

 private:
  void typeCharacter(PortalSharingSession& session, char32_t, std::uint32_t keysym) override {
    session.pressKeysym(keysym, true);
    session.pressKeysym(keysym, false);
  }
};

}  // namespace

std::unique_ptr<InputInjector> makePortalInputInjector(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalInputInjector>(std::move(desktop));
}

}  // namespace quillane
