#include "cli/companion_main.h"

#include <exception>
#include <memory>
#include <set>
#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "cli/private_config_folder.h"
#include "platform/host_process_info.h"

namespace quillane {

int runCompanion(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Console console(out, err);
  std::unique_ptr<CompanionRuntime> runtime;
  try {
    const std::filesystem::path home = HostProcessInfo::homeDirectory();
    const std::filesystem::path configDir = home / CompanionRuntime::kConfigFolder;
    keepConfigFolderPrivate(configDir, configDir / CompanionRuntime::kAuditLogFile, console);
    runtime = CompanionRuntime::start(home, TimeSource::system(), console.errorLogCallback());
  } catch (const std::exception& error) {
    // Without a host identity no word runs, not even the usage text.
    console.errorLine(error.what());
    return kExitFailure;
  }
  runtime->consoleLog = console.logCallback();
  // A damaged state file is said by every word, also by those that do not need it; a word that
  // needs it then refuses with the same text, which is not said twice.
  std::set<std::string> said;
  for (const auto& problem : runtime->stateFileProblems()) {
    if (said.insert(problem.what()).second) console.errorLine(problem.what());
  }
  const auto args = CommandLineArguments::fromMain(argc, argv);
  try {
    return runCommandWord(CommandContext{*runtime, args, console});
  } catch (const std::exception& error) {
    if (!said.contains(error.what())) console.errorLine(error.what());
    return kExitFailure;
  }
}

}  // namespace quillane
