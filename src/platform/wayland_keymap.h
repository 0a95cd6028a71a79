#pragma once
// The keysyms the compositor's keyboard layout can type, read from the keymap a Wayland
// compositor sends every client with a keyboard. A compositor that types a keysym by finding
// its key in the layout (GNOME's remote desktop) types exactly these; others need another way.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillane {

// The keysyms on any key and level of the first layout of the keymap that the compositor at
// `display` (a socket name in XDG_RUNTIME_DIR or an absolute path; WAYLAND_DISPLAY when empty)
// gives its clients; none when it cannot be reached or sends no keymap.
std::optional<std::set<std::uint32_t>> waylandLayoutKeysyms(const std::string& display = {});

// The same keysyms, each with the level at which a search of the keys in keycode order (each
// key's levels in order) first finds it: 0 plain, 1 with Shift, 2 with AltGr on most layouts.
// A compositor's helper that types a keysym by pressing the first key it finds with the
// modifiers of that level (KDE's portal backend) types exactly the keysyms of the levels it
// knows modifiers for.
std::optional<std::map<std::uint32_t, unsigned>> waylandLayoutKeysymLevels(
    const std::string& display = {});

}  // namespace quillane
