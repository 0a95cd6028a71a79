// The screen of GNOME's Wayland desktop: monitors from DisplayConfig, grabs cropped from the
// last frame of the sharing session's streams (which draw the pointer in). A grab uses the
// session, opening it when none runs; it stays open for MutterDesktop::kUseGrace after.
#include "platform/mutter_desktop.h"
#include "platform/screen_capturer.h"

namespace quillane {
namespace {

class MutterScreenCapturer final : public ScreenCapturer {
 public:
  explicit MutterScreenCapturer(std::shared_ptr<MutterDesktop> desktop)
      : desktop_(std::move(desktop)) {}

  // While a session runs: whether it still works; else whether GNOME's services answer.
  bool reachable() override {
    if (auto session = desktop_->running()) return !session->broken();
    return desktop_->servicesAnswer();
  }

  std::vector<ScreenMonitor> monitors() override { return desktop_->monitors(); }

  bool grab(const ScreenRect& area, const ImageUse& use) override {
    if (area.width <= 0 || area.height <= 0) return false;
    std::string why;
    const auto session = desktop_->use(MutterDesktop::kUseGrace, why);
    return session && !session->broken() && session->grab(area, use);
  }

  // The frames come through PipeWire's shared memory.
  bool sharesMemoryWithServer() override { return true; }

  // Asking would show the owner the sharing indicator: the services answering is the grant.
  bool captureAllowed() override { return desktop_->servicesAnswer(); }

  std::shared_ptr<void> keepOpen() override {
    std::string why;
    return desktop_->use(std::chrono::milliseconds::zero(), why);
  }

  bool opening() override { return desktop_->opening(); }

 private:
  const std::shared_ptr<MutterDesktop> desktop_;
};

// New frames of the session's streams stand for drawn areas: the compositor sends one only
// when the screen changed.
class MutterScreenChangeMonitor final : public ScreenChangeMonitor {
 public:
  explicit MutterScreenChangeMonitor(std::shared_ptr<MutterDesktop> desktop)
      : desktop_(std::move(desktop)) {}

  bool takeChanged(std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height) override {
    const auto session = desktop_->running();
    if (!session || session->broken()) {
      seen_.reset();
      return true;
    }
    const std::uint64_t frames = session->framesOver(ScreenRect{x, y, width, height});
    const bool changed = session != seen_.lock() || frames != frames_;
    seen_ = session;
    frames_ = frames;
    return changed;
  }

 private:
  const std::shared_ptr<MutterDesktop> desktop_;
  std::weak_ptr<MutterSharingSession> seen_;
  std::uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapturer> makeMutterScreenCapturer(std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterScreenCapturer>(std::move(desktop));
}

std::unique_ptr<ScreenChangeMonitor> makeMutterScreenChangeMonitor(
    std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterScreenChangeMonitor>(std::move(desktop));
}

}  // namespace quillane
