// `request-permissions`: asks the system for the screen-capture and input permissions and
// reports what the probes find right after; on a Wayland desktop it names the backend. A
// computer without one of those services reports that permission as still pending; a Wayland
// desktop that no backend serves reports both pending and says why. On GNOME's Wayland desktop
// there is nothing to ask: both are granted while GNOME's screen cast and remote desktop
// services answer. Through the desktop portal the portal's dialog is the prompt: the word waits
// for the owner's answer (each dialog step at most the portal's answer limit); granted means the
// dialog started a session. It then says that the permission was not granted, why (the owner's
// no, or the dialog's failure) and what to do, or whether the choice is kept (the portal gave a
// restore token).
#include <string>
#include <system_error>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "cli/status_report.h"
#include "platform/desktop_backend.h"
#include "shared/storage/secure_file.h"

namespace quillane {

namespace {

constexpr const char* kDesktopPermissionKept =
    "granted in the desktop portal's dialog; the choice is kept, so later sessions ask nothing";
// A portal that gave no restore token (a remote desktop session of xdg-desktop-portal before
// its remote desktop version 2) keeps nothing.
constexpr const char* kDesktopPermissionNotKept =
    "granted in the desktop portal's dialog; this portal keeps no choice for remote control, "
    "so each new sharing session asks again";

}  // namespace

int runRequestPermissionsCommand(const CommandContext& context) {
  context.console.line(
      "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
      "dialogs...");
  const auto answered = context.runtime.wiring.coordinator->askForPermissions();
  const MacTCCPermissionSnapshot& state = answered.state;
  const auto granted = [](bool value) {
    return std::string(value ? "YES" : "PENDING_USER_APPROVAL");
  };
  context.console.line("Screen Recording Granted: " + granted(state.screenRecordingGranted));
  context.console.line("Accessibility Granted:    " + granted(state.accessibilityGranted));
  const auto& session = context.runtime.desktopSession;
  if (!session || !session->isWaylandSession()) return kExitSuccess;
  const DesktopBackendKind desktop = session->desktopBackend();
  if (desktop == DesktopBackendKind::none) {
    context.console.line(desktopBackendText(desktop));
  } else {
    context.console.line("Desktop Backend:          " + desktopBackendText(desktop));
  }
  if (desktop != DesktopBackendKind::portal) return kExitSuccess;
  const auto notGranted = answered.notGranted
                              ? answered.notGranted
                              : context.runtime.wiring.coordinator->desktopPermissionRefusal();
  if (notGranted) {
    context.console.line("Desktop Permission:       " + *notGranted);
  } else if (state.screenRecordingGranted && state.accessibilityGranted) {
    bool kept = false;
    try {
      const auto token = readFileIfExists(context.runtime.configDir / kDesktopPortalTokenFileName);
      kept = token && !token->empty();
    } catch (const std::system_error&) {
      // The portal's start reads the same file and reports it unreadable.
    }
    context.console.line(std::string("Desktop Permission:       ") +
                         (kept ? kDesktopPermissionKept : kDesktopPermissionNotKept));
  }
  return kExitSuccess;
}

}  // namespace quillane
