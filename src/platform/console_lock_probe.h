#pragma once
// Whether the owner's graphical session is locked or away from the console.
#include <memory>

namespace quillane {

class ConsoleLockProbe {
 public:
  virtual ~ConsoleLockProbe() = default;
  // True when the session says it is locked or it is not the active session of its seat.
  // False when no session manager answers.
  virtual bool isLocked() = 0;
};

// systemd-logind over the system bus: the graphical session of this user (the user's Display
// session), its LockedHint and Active properties. Each call asks anew; a call waits at most
// half a second for the bus.
std::unique_ptr<ConsoleLockProbe> makeConsoleLockProbe();

}  // namespace quillane
