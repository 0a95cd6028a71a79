#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/console.h"

namespace quillane {

int runCommandWord(const CommandContext& context) {
  const std::string command = context.args.command();
  if (command == "status") return runStatusCommand(context);
  if (command == "request-permissions") return runRequestPermissionsCommand(context);
  if (command == "capabilities") return runCapabilitiesCommand(context);
  if (command == "pair-init") return runPairInitCommand(context);
  if (command == "devices") return runDevicesCommand(context);
  if (command == "revoke") return runRevokeCommand(context);
  if (command == "agent") return runAgentCommand(context);
  if (command == "serve-relay") return runServeRelayCommand(context);
  if (command == "serve-loopback") return runServeLoopbackCommand(context);
  context.console.line(kUsageText);
  return kExitSuccess;
}

}  // namespace quillane
