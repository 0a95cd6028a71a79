// `request-permissions`: asks the system for the screen-capture and input permissions and
// reports what the probes find right after. A computer without one of those services reports
// that permission as still pending.
#include <string>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/mac_screen_capture_service.h"

namespace quillane {

int runRequestPermissionsCommand(const CommandContext& context) {
  auto& coordinator = *context.runtime.coordinator;
  context.console.line(
      "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
      "dialogs...");
  bool screenRecording = false;
  if (coordinator.screenCaptureService) {
    coordinator.screenCaptureService->requestScreenRecordingAccess();
    screenRecording = coordinator.screenCaptureService->isScreenRecordingGranted();
  }
  const bool accessibility = coordinator.desktopInputController &&
                             coordinator.desktopInputController->isAccessibilityTrusted(true);
  const auto state = [](bool granted) {
    return std::string(granted ? "YES" : "PENDING_USER_APPROVAL");
  };
  context.console.line("Screen Recording Granted: " + state(screenRecording));
  context.console.line("Accessibility Granted:    " + state(accessibility));
  return kExitSuccess;
}

}  // namespace quillane
