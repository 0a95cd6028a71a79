// Input through the desktop portal's remote desktop session: the pointer in the stream's
// coordinates, evdev buttons and keys, scrolling in pixels, text as keysyms. The portal's
// backend types a keysym only from the compositor's keyboard layout (KDE's: the first key that
// has it, on its plain, Shift or AltGr level), so a text with other characters is not typed:
// untypableCharacters names them. The session's first key is preceded by the keyboard warm-up.
#include "platform/portal_desktop.h"
#include "platform/session_input_injector.h"

namespace quillane {
namespace {

class PortalInputInjector final : public SessionInputInjector<PortalDesktop> {
 public:
  explicit PortalInputInjector(std::shared_ptr<PortalDesktop> desktop)
      : SessionInputInjector(desktop, desktop) {}

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    if (auto session = use()) session->scrollPixels(deltaY, deltaX);
  }

  std::u32string untypableCharacters(const std::u32string& codePoints) override {
    auto session = use();
    if (!session) return {};
    std::u32string untypable;
    for (const char32_t codePoint : codePoints) {
      if (keysymForCodePoint(codePoint) && !session->keysymFor(codePoint) &&
          untypable.find(codePoint) == std::u32string::npos) {
        untypable.push_back(codePoint);
      }
    }
    return untypable;
  }

 private:
  void typeCharacter(PortalSharingSession& session, char32_t codePoint, std::uint32_t) override {
    const std::optional<std::uint32_t> keysym = session.keysymFor(codePoint);
    if (!keysym) return;
    session.pressKeysym(*keysym, true);
    session.pressKeysym(*keysym, false);
  }

  // The portal answers a key as soon as it has passed it on to its backend, which may take
  // many seconds to work through a long text: typing goes at the backend's pace, so that one
  // event's time bound covers what the desktop took, and its count says what was typed.
  void awaitTaken(PortalSharingSession& session, const std::function<bool()>& goOn) override {
    session.awaitBackend(goOn);
  }
};

}  // namespace

std::unique_ptr<InputInjector> makePortalInputInjector(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalInputInjector>(std::move(desktop));
}

}  // namespace quillane
