#pragma once
// The refusal of the desktop (snapshots, live screen, input) while the owner's last answer to
// the desktop's own permission dialog was no. Its sentence comes from the desktop and says what
// to do at the computer; the owner's reports print the same sentence.
#include <stdexcept>
#include <string>

namespace quillane {

class DesktopPermissionRefusedError : public std::runtime_error {
 public:
  explicit DesktopPermissionRefusedError(const std::string& notice) : std::runtime_error(notice) {}
};

}  // namespace quillane
