#pragma once
// The top-level windows of the desktop, with the name of the application that owns each.
#include <memory>
#include <string>
#include <vector>

namespace quillane {

struct DesktopWindow {
  // The owning application's name; empty when the window names none.
  std::string ownerName;
  // Shown on screen now (not minimised or unmapped).
  bool onScreen = false;
  // An ordinary application window (not a panel, dock, desktop, menu or tooltip).
  bool ordinary = true;

  bool operator==(const DesktopWindow&) const = default;
};

class WindowLister {
 public:
  virtual ~WindowLister() = default;
  // Front to back; empty when the display cannot be reached.
  virtual std::vector<DesktopWindow> listWindows() = 0;
};

// The windows of the X display `displayName` (DISPLAY when empty): the window manager's
// _NET_CLIENT_LIST_STACKING when one runs, else the mapped children of the root that are not
// override-redirect; named by WM_CLASS, else by the command name of the process in _NET_WM_PID.
std::unique_ptr<WindowLister> makeWindowLister(const std::string& displayName = {});

// The windows of a Wayland desktop whose compositor has no way to list them (GNOME's has no
// public interface for it): always none.
std::unique_ptr<WindowLister> makeUnlistedWindowLister();

}  // namespace quillane
