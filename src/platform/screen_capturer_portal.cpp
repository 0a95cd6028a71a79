// The screen through the desktop portal: the one monitor of the portal session's stream, grabs
// cropped from its last frame (pointer drawn in). Asking for the monitors or a grab uses the
// session, opening it when none runs (the first time, the owner answers a dialog); it stays
// open for PortalDesktop::kUseGrace after.
#include "platform/portal_desktop.h"
#include "platform/screen_capturer.h"

namespace quillane {
namespace {

class PortalScreenCapturer final : public ScreenCapturer {
 public:
  explicit PortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop)
      : desktop_(std::move(desktop)) {}

  bool reachable() override {
    if (auto session = desktop_->running()) return !session->broken();
    return desktop_->servicesAnswer();
  }

  std::vector<ScreenMonitor> monitors() override {
    const auto session = use();
    if (!session) return {};
    return {session->monitor()};
  }

  bool grab(const ScreenRect& area, const ImageUse& use) override {
    if (area.width <= 0 || area.height <= 0) return false;
    const auto session = this->use();
    return session && session->grab(area, use);
  }

  bool sharesMemoryWithServer() override { return true; }

  // The portal's dialog is the ask; the portal being there is what can be told without it.
  bool captureAllowed() override { return desktop_->servicesAnswer(); }

  std::shared_ptr<void> keepOpen() override {
    std::string why;
    return desktop_->use(std::chrono::milliseconds::zero(), why);
  }

 private:
  std::shared_ptr<PortalSharingSession> use() {
    std::string why;
    auto session = desktop_->use(PortalDesktop::kUseGrace, why);
    return session && !session->broken() ? session : nullptr;
  }

  const std::shared_ptr<PortalDesktop> desktop_;
};

// A new frame of the stream stands for a drawn screen: the compositor sends one on change.
class PortalScreenChangeMonitor final : public ScreenChangeMonitor {
 public:
  explicit PortalScreenChangeMonitor(std::shared_ptr<PortalDesktop> desktop)
      : desktop_(std::move(desktop)) {}

  bool takeChanged(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    const auto session = desktop_->running();
    if (!session || session->broken()) {
      seen_.reset();
      return true;
    }
    const std::uint64_t frames = session->frames();
    const bool changed = session != seen_.lock() || frames != frames_;
    seen_ = session;
    frames_ = frames;
    return changed;
  }

 private:
  const std::shared_ptr<PortalDesktop> desktop_;
  std::weak_ptr<PortalSharingSession> seen_;
  std::uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapturer> makePortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalScreenCapturer>(std::move(desktop));
}

std::unique_ptr<ScreenChangeMonitor> makePortalScreenChangeMonitor(
    std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalScreenChangeMonitor>(std::move(desktop));
}

}  // namespace quillane
