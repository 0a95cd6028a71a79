// `request-permissions`: asks the system for the screen-capture and input permissions and
// reports what the probes find right after. A computer without one of those services reports
// that permission as still pending; a Wayland desktop reports both pending and says why.
#include <string>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "core/desktop/wayland_session_error.h"

namespace quillane {

int runRequestPermissionsCommand(const CommandContext& context) {
  context.console.line(
      "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
      "dialogs...");
  const MacTCCPermissionSnapshot state =
      context.runtime.wiring.coordinator->promptForPermissions(/*screenRecording=*/true,
                                                               /*accessibility=*/true);
  const auto granted = [](bool value) {
    return std::string(value ? "YES" : "PENDING_USER_APPROVAL");
  };
  context.console.line("Screen Recording Granted: " + granted(state.screenRecordingGranted));
  context.console.line("Accessibility Granted:    " + granted(state.accessibilityGranted));
  if (context.runtime.desktopSession && context.runtime.desktopSession->isWaylandSession()) {
    context.console.line(std::string(WaylandSessionError::kNotice));
  }
  return kExitSuccess;
}

}  // namespace quillane
