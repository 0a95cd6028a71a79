// The window list of a Wayland desktop whose compositor offers no way to list windows (GNOME's
// has no public interface for it): always empty.
#include "platform/window_lister.h"

namespace quillane {
namespace {

class UnlistedWindows final : public WindowLister {
 public:
  std::vector<DesktopWindow> listWindows() override { return {}; }
};

}  // namespace

std::unique_ptr<WindowLister> makeUnlistedWindowLister() {
  return std::make_unique<UnlistedWindows>();
}

}  // namespace quillane
