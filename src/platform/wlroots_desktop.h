#pragma once
// The desktop of a wlroots compositor (sway, Hyprland, river, labwc), through the compositor's
// own protocols: screencopy for pictures, a virtual pointer and a virtual keyboard for input,
// the foreign-toplevel list for windows, wl_output and xdg-output for the monitors. Each object
// keeps a connection of its own, opened when first used and opened anew after a loss; a
// compositor that leaves a request unanswered for `replyTimeLimit` fails that call.
//
// `socket` names the compositor's socket as WAYLAND_DISPLAY does (a name inside
// XDG_RUNTIME_DIR, or an absolute path); empty means WAYLAND_DISPLAY's.
#include <chrono>
#include <memory>
#include <string>

#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "platform/window_lister.h"

namespace quillane {

// Whether the compositor at `socket` can be reached and offers screencopy, the virtual pointer
// and the virtual keyboard (the foreign-toplevel list is optional: without it the window list is
// empty).
bool wlrootsDesktopOffered(const std::string& socket = {},
                           std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(3));

// Monitors are the compositor's outputs in its layout (logical coordinates, named by xdg-output);
// a grab copies the output that holds the area, with the pointer drawn in when the compositor
// draws one (headless compositors draw none), and cuts the area out of it.
std::unique_ptr<ScreenCapturer> makeWlrootsScreenCapturer(
    const std::string& socket = {},
    std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(3));

// Reports of what was drawn on the outputs (the pointer included), through screencopy copies
// that the compositor makes only once something changed; a compositor that cannot tell (too
// old for that, or out of reach) reports every area as changed.
std::unique_ptr<ScreenChangeMonitor> makeWlrootsScreenChangeMonitor(const std::string& socket = {});

// Pointer input lands in the compositor's layout; keys and text go through a keymap of the
// injector's own, which gains a key for any character it is asked to type.
std::unique_ptr<InputInjector> makeWlrootsInputInjector(
    const std::string& socket = {},
    std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(3));

// Toplevel windows named by their application id (else their title), the active one first.
std::unique_ptr<WindowLister> makeWlrootsWindowLister(
    const std::string& socket = {},
    std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(3));

}  // namespace quillane
