#pragma once
// The keyboard's layout groups as the X server's XKB extension has them (an owner with "us,ru"
// has two, and Caps Lock or another key may switch between them): where each keysym sits, in
// which group and at which level, and which group keys typed now are read in. A key event
// carries the group that was active when the server made it, so typing a character in the group
// that holds it, and locking the owner's group again afterwards, brings it as itself whatever
// group the owner has and however late the window reads it. Only files of this folder include
// this header.
//
//   X11KeyboardGroups::enable(connection);              // once per connection
//   auto groups = X11KeyboardGroups::read(connection, isLent);
//   if (auto place = groups->place(keysym)) { groups->select(connection, place->group); ... }
//   groups->restore(connection);                        // the owner's group again
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "platform/x11_connection.h"

namespace quillane {

class X11KeyboardGroups {
 public:
  struct Place {
    xcb_keycode_t keycode = 0;
    bool shifted = false;  // Shift selects it
    std::uint8_t group = 0;
  };

  // Announces the connection to the extension, as XKB asks of every client before any other
  // request; false when the server has no XKB.
  static bool enable(X11Connection& x);

  // The keymap and group state of the core keyboard; keycodes for which `leaveOut` says true
  // are not places (keycodes this injector lends). Absent when the server does not answer.
  static std::optional<X11KeyboardGroups> read(X11Connection& x,
                                               const std::function<bool(xcb_keycode_t)>& leaveOut);

  // Where `keysym` (a character by its Latin-1 or Unicode keysym, or a function key) sits with
  // no modifier or with Shift alone: in the group keys are read in now
  // when it has it, else in the first other group that does; unshifted before shifted, then the
  // lowest keycode.
  std::optional<Place> place(xcb_keysym_t keysym) const;

  // The group that keys typed now are read in.
  std::uint8_t activeGroup() const { return active_; }
  // Makes `group` the one keys typed from now on are read in (by locking it), when it is not.
  void select(X11Connection& x, std::uint8_t group);
  // Locks the owner's group again when select changed it.
  void restore(X11Connection& x);

 private:
  X11KeyboardGroups() = default;
  void lock(X11Connection& x, std::uint8_t effectiveGroup);

  std::unordered_map<xcb_keysym_t, Place> places_;
  std::uint8_t groups_ = 1;
  std::uint8_t active_ = 0;
  // The owner's state when read: the active and the locked group and what adds to the locked one
  // (held or latched group keys).
  std::uint8_t ownerActive_ = 0;
  std::uint8_t ownerLocked_ = 0;
  int heldAndLatched_ = 0;
  bool changed_ = false;
};

}  // namespace quillane
