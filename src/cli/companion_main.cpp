#include "cli/companion_main.h"

#include <exception>
#include <memory>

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
  const auto args = CommandLineArguments::fromMain(argc, argv);
  try {
    return runCommandWord(CommandContext{*runtime, args, console});
  } catch (const std::exception& error) {
    console.errorLine(error.what());
    return kExitFailure;
  }
}

}  // namespace quillane
