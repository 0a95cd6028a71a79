#pragma once
// The windows of a KDE Plasma desktop, from its compositor KWin. KWin has no call that lists
// windows, but it runs scripts it is handed over the session bus (org.kde.kwin.Scripting), and a
// script sees every window. Each listing writes a short script to a private temporary file (in
// XDG_RUNTIME_DIR, else the temporary folder), has KWin load and run it under a name of its own,
// and waits (bounded) for the script's report: one call, on an object of the lister's own bus
// connection, carrying the windows as JSON text. Only a call from the current owner of
// org.kde.KWin counts. The script is unloaded and its file removed before the listing returns.
//
//   if (kwinScriptingOffered(bus)) lister = makeKWinWindowLister(bus);
//   for (const DesktopWindow& window : lister->listWindows()) ...
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window_lister.h"

namespace quillane {

// Whether KWin's scripting answers on the session bus at `busAddress` (the user's when empty).
bool kwinScriptingOffered(const std::string& busAddress = {});

// Windows front to back, named by their class (a Wayland window's application id), else their
// resource name, else their caption; ordinary when KWin calls them normal windows or dialogs;
// on screen unless minimised or of no area. Empty when KWin is not on the bus, refuses the
// script, or no report arrives within `reportLimit`.
std::unique_ptr<WindowLister> makeKWinWindowLister(
    const std::string& busAddress = {},
    std::chrono::milliseconds reportLimit = std::chrono::milliseconds(2000));

// What a listing made of the script's report: the windows, or, for a report that is not what the
// script sends (or one saying the script failed), none and the reason.
struct KWinWindowReport {
  std::vector<DesktopWindow> windows;
  std::string problem;
};
KWinWindowReport readKWinWindowReport(std::string_view report);

}  // namespace quillane
