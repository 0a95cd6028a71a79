#pragma once
// A desktop's own permission dialog (the desktop portal's), as its screen capturer and input
// injector offer it: the owner's last refusal, the ask, and the wait for its answer. A desktop
// without one (GNOME's, wlroots', X11) has none: nothing is refused and nothing is asked.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillane {

class OwnerPermissionDialog {
 public:
  virtual ~OwnerPermissionDialog() = default;

  // While the owner's last answer was no: the words for the owner saying so and what to do.
  // Asks nothing.
  virtual std::optional<std::string> refusal() = 0;
  // Shows the owner the dialog, unless what it grants is in use now, and returns at once; one
  // ask at a time: asking while one is under way joins it.
  virtual void ask() = 0;
  // Waits (bounded) for the ask under way, if any. Then, when the last ask granted nothing, the
  // words saying why (the owner's no, a dialog that failed or went unanswered); none when it
  // granted.
  virtual std::optional<std::string> awaitAnswer() = 0;
};

// A desktop's dialog or none, as its capturer and injector forward it: without one nothing is
// refused, asked or waited for.
class DialogOfDesktop {
 public:
  explicit DialogOfDesktop(std::shared_ptr<OwnerPermissionDialog> dialog)
      : dialog_(std::move(dialog)) {}

  std::optional<std::string> refusal() const { return dialog_ ? dialog_->refusal() : std::nullopt; }
  void ask() const {
    if (dialog_) dialog_->ask();
  }
  std::optional<std::string> awaitAnswer() const {
    return dialog_ ? dialog_->awaitAnswer() : std::nullopt;
  }

 private:
  const std::shared_ptr<OwnerPermissionDialog> dialog_;
};

}  // namespace quillane
