// `revoke <device-id>`: revokes a paired phone. A running daemon sees the paired-device file
// change and at once ends what the phone holds there, its streams, unfinished files and sessions
// (RevokeWatch); this process ends the ones it holds itself.
#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"

namespace quillane {

int runRevokeCommand(const CommandContext& context) {
  const auto deviceId = context.args.positional(1);
  if (!deviceId) {
    context.console.errorLine(kRevokeUsageText);
    return kExitFailure;
  }
  // An unknown device or a registry that cannot be written escapes: its text goes to standard
  // error and nothing is printed here.
  context.runtime.wiring.coordinator->revokeDeviceAndTerminateSessions(
      *deviceId, context.runtime.timeSource->now());
  context.console.line("Device " + *deviceId + " revoked and any active sessions terminated.");
  return kExitSuccess;
}

}  // namespace quillane
