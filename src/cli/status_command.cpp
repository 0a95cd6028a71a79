// `status`: the computer's status report in fifteen lines (sixteen on a Wayland desktop, the
// sixteenth naming its backend or saying that none serves it; one more while the owner's last
// answer to the desktop's own permission dialog was no, saying so and what to do). A
// one-shot process holds no sessions, no relay link and a tmux controller still in its gated mode,
// and says so.
#include <optional>
#include <string>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "cli/status_report.h"

namespace quillane {

int runStatusCommand(const CommandContext& context) {
  const MacSystemStatusSnapshot report = context.runtime.wiring.coordinator->currentStatusReport();
  std::optional<DesktopBackendKind> waylandDesktop;
  const auto& session = context.runtime.desktopSession;
  if (session && session->isWaylandSession()) waylandDesktop = session->desktopBackend();
  const std::optional<std::string> refusal =
      context.runtime.wiring.coordinator->desktopPermissionRefusal();
  for (const auto& line : statusReportLines(report, context.runtime.hostIdentity, waylandDesktop,
                                            context.runtime.desktopWindowsListed, refusal)) {
    context.console.line(line);
  }
  return kExitSuccess;
}

}  // namespace quillane
