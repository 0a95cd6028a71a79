#pragma once
// The `agent` word: installs, removes, restarts and reports the per-user service that runs the
// daemon (`serve-relay --agent`). The work is the launch agent manager's; the word reads the
// second argument and the options, and prints the manager's lines.
#include <filesystem>
#include <string_view>

#include "core/agent/launch_agent_manager.h"

namespace quillane {

class CommandLineArguments;
class Console;

inline constexpr std::string_view kAgentUsageText =
    "Usage: quillane-remote-companion agent [install [--relay-url wss://...] [--no-lan] | "
    "uninstall | restart | status]";

// The program `agent install` copies into place: the running program itself, found through
// the process and not through its first argument, which names no file when it was started
// from PATH.
inline constexpr std::string_view kRunningProgramPath = "/proc/self/exe";

// Runs the word with `manager`, installing `sourceBinary`; returns the exit status.
int runAgentWord(const LaunchAgentManager& manager, const CommandLineArguments& args,
                 Console& console, const std::filesystem::path& sourceBinary);

}  // namespace quillane
