#pragma once
// The refusal of the desktop (snapshots, live screen, input) while the owner's desktop runs a
// Wayland session, which this computer can neither see nor drive. Its sentence says what to do
// at the computer; the owner's reports print the same sentence.
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillane {

class WaylandSessionError : public std::runtime_error {
 public:
  static constexpr std::string_view kNotice =
      "The desktop runs a Wayland session, which the companion can neither see nor control: the "
      "desktop needs an X11 session. Log out, choose an X11 session on the login screen (its "
      "gear or session menu, for example \"GNOME on Xorg\" or \"Plasma (X11)\"), and log in "
      "again. Terminals, files, audio, projects and AI work as before.";

  WaylandSessionError() : std::runtime_error(std::string(kNotice)) {}
};

}  // namespace quillane
