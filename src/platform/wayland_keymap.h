#pragma once
// The keysyms the compositor's keyboard layout can type, read from the keymap a Wayland
// compositor sends every client with a keyboard. A compositor that types a keysym by finding
// its key in the layout (GNOME's remote desktop) types exactly these; others need another way.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quillane {

// The keysyms on any key and level of the first layout of the keymap that the compositor at
// `display` (a socket name in XDG_RUNTIME_DIR or an absolute path; WAYLAND_DISPLAY when empty)
// gives its clients; none when it cannot be reached or sends no keymap.
std::optional<std::set<std::uint32_t>> waylandLayoutKeysyms(const std::string& display = {});

}  // namespace quillane
