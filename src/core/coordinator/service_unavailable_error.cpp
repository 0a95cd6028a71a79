#include "core/coordinator/service_unavailable_error.h"

namespace quillane {
namespace {

std::string sentence(ServiceUnavailableError::Case value) {
  using Case = ServiceUnavailableError::Case;
  switch (value) {
    case Case::terminalCommands:
      return "Terminal commands are not available on this computer.";
    case Case::aiPrompts:
      return "AI prompts are not available on this computer.";
    case Case::projectActions:
      return "Project actions are not available on this computer.";
    case Case::desktopSnapshots:
      return "Desktop snapshots are not available on this computer.";
    case Case::desktopInput:
      return "Desktop input is not available on this computer.";
    case Case::volumeControl:
      return "Volume control is not available on this computer.";
  }
  return "This service is not available on this computer.";
}

}  // namespace

ServiceUnavailableError::ServiceUnavailableError(Case value)
    : case_(value), description_(sentence(value)) {}

}  // namespace quillane
