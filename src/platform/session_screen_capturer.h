#pragma once
// The screen capturer and change monitor of a desktop seen through a screen-sharing session
// whose streams keep their last frame (GNOME's, the desktop portal's). A grab uses the session,
// opening it when none runs; it stays open for `Desktop::kUseGrace` after. A new frame of the
// streams over an area stands for a drawn area: compositors send one only when the screen
// changed.
//
// `Desktop` has kUseGrace, use(grace, why), running(), servicesAnswer() and monitors() (and may
// have opening()); its session has broken(), grab(area, use) and framesOver(area). A desktop
// with a permission dialog of its own hands it over with the desktop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/owner_permission_dialog.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"

namespace quillane {

template <class Desktop>
class SessionScreenCapturer : public ScreenCapturer {
 public:
  explicit SessionScreenCapturer(std::shared_ptr<Desktop> desktop,
                                 std::shared_ptr<OwnerPermissionDialog> dialog = nullptr)
      : desktop_(std::move(desktop)), dialog_(std::move(dialog)) {}

  // While a session runs: whether it still works; else whether the desktop's services answer.
  bool reachable() override {
    if (auto session = desktop_->running()) return !session->broken();
    return desktop_->servicesAnswer();
  }

  std::vector<ScreenMonitor> monitors() override { return desktop_->monitors(); }

  bool grab(const ScreenRect& area, const ImageUse& use) override {
    if (area.width <= 0 || area.height <= 0) return false;
    std::string why;
    const auto session = desktop_->use(Desktop::kUseGrace, why);
    return session && !session->broken() && session->grab(area, use);
  }

  // The frames come through PipeWire's shared memory.
  bool sharesMemoryWithServer() override { return true; }

  // Asking would show the owner the sharing indicator (or a dialog): the services answering,
  // and the owner's last answer not a refusal, is what can be told without that.
  bool captureAllowed() override { return !ownerRefusal() && desktop_->servicesAnswer(); }

  std::optional<std::string> ownerRefusal() override { return dialog_.refusal(); }
  void askOwner() override { dialog_.ask(); }
  std::optional<std::string> awaitOwnerAnswer() override { return dialog_.awaitAnswer(); }

  std::shared_ptr<void> keepOpen() override {
    std::string why;
    return desktop_->use(std::chrono::milliseconds::zero(), why);
  }

  // Whether grabs fail only because the session is still being opened (where the desktop can
  // tell).
  bool opening() override {
    if constexpr (requires { desktop_->opening(); }) {
      return desktop_->opening();
    } else {
      return false;
    }
  }

 protected:
  const std::shared_ptr<Desktop> desktop_;
  const DialogOfDesktop dialog_;
};

template <class Desktop>
class SessionScreenChangeMonitor final : public ScreenChangeMonitor {
 public:
  explicit SessionScreenChangeMonitor(std::shared_ptr<Desktop> desktop)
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
  using Session = typename decltype(std::declval<Desktop&>().running())::element_type;
  const std::shared_ptr<Desktop> desktop_;
  std::weak_ptr<Session> seen_;
  std::uint64_t frames_ = 0;
};

}  // namespace quillane
