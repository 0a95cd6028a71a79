#include "cli/agent_command.h"

#include <boost/url/parse.hpp>
#include <exception>
#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "core/terminal/live_terminal_stream.h"
#include "platform/host_process_info.h"

namespace quillane {

namespace {

// The relay an installed daemon dials: a ws or wss URL, its scheme compared as written.
bool isAcceptableAgentRelayURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed && (parsed->scheme() == "wss" || parsed->scheme() == "ws");
}

int install(const LaunchAgentManager& manager, const CommandLineArguments& args, Console& console,
            const std::filesystem::path& sourceBinary) {
  const std::string relayURL =
      args.value("--relay-url").value_or(std::string(CompanionRuntime::kBuiltInDefaultRelayURL));
  // Checked before anything is copied or written.
  if (!isAcceptableAgentRelayURL(relayURL)) {
    console.errorLine("Invalid relay URL: " + relayURL);
    return kExitFailure;
  }
  const LaunchAgentManager::Options options{.relayURL = relayURL,
                                            .directLAN = !args.has("--no-lan")};
  try {
    for (const auto& line : manager.install(sourceBinary, options)) console.line("- " + line);
  } catch (const std::exception& error) {
    console.errorLine("Install failed: " + std::string(error.what()));
    return kExitFailure;
  }
  console.line("Check it with: quillane-remote-companion agent status");
  return kExitSuccess;
}

void printStatus(const LaunchAgentManager& manager, Console& console) {
  const auto status = manager.status();
  if (!status.loaded) {
    console.line("Agent:     not installed");
  } else if (!status.running) {
    console.line("Agent:     loaded, not running");
  } else {
    console.line("Agent:     running (pid " +
                 (status.pid ? std::to_string(*status.pid) : std::string("?")) + ")");
  }
  if (status.lastExitCode) console.line("Last exit: " + *status.lastExitCode);
  if (status.restarts) console.line("Restarts:  " + std::to_string(*status.restarts));
  console.line("Binary:    " + manager.paths.binary.string());
  console.line(manager.signatureSummary());
  console.line("Log:       " + manager.paths.logFile().string());
}

}  // namespace

int runAgentWord(const LaunchAgentManager& manager, const CommandLineArguments& args,
                 Console& console, const std::filesystem::path& sourceBinary) {
  const std::string word = args.positional(1).value_or("status");
  if (word == "install") return install(manager, args, console, sourceBinary);
  if (word == "uninstall") {
    for (const auto& line : manager.uninstall()) console.line("- " + line);
    return kExitSuccess;
  }
  if (word == "restart") {
    console.line(manager.restart()
                     ? "Restarted " + std::string(LaunchAgentManager::label)
                     : std::string("Not installed (run: quillane-remote-companion agent install)"));
    return kExitSuccess;
  }
  if (word == "status") {
    printStatus(manager, console);
    return kExitSuccess;
  }
  console.errorLine(kAgentUsageText);
  return kExitFailure;
}

int runAgentCommand(const CommandContext& context) {
  const LaunchAgentManager manager(HostProcessInfo::homeDirectory(),
                                   LiveTerminalStream::tmuxExecutablePath());
  return runAgentWord(manager, context.args, context.console,
                      std::filesystem::path(kRunningProgramPath));
}

}  // namespace quillane
