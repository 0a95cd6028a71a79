#pragma once
// The command words of `quillane-remote-companion`. Each runs with the objects built at
// start-up and returns the process's exit status; an error a word lets escape ends the process
// with its text on standard error and status 1 (see main).
#include <string_view>

namespace quillane {

class CommandLineArguments;
class Console;
struct CompanionRuntime;

struct CommandContext {
  CompanionRuntime& runtime;
  const CommandLineArguments& args;
  Console& console;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// The whole usage text printed for a word this program does not know.
inline constexpr std::string_view kUsageText =
    "Usage: quillane-remote-companion [status | request-permissions | capabilities | pair-init "
    "[--ttl 90] [--relay-url wss://...] [--no-qr] [--show-link] | devices | revoke <id> | "
    "serve-relay [--relay-url wss://...] [--no-lan] | agent [install|uninstall|restart|status] | "
    "serve-loopback [--port 48721] [--enable-desktop-input] [--enable-local-pty] [--relay-url "
    "wss://...]]";
inline constexpr std::string_view kRevokeUsageText =
    "Usage: quillane-remote-companion revoke <device-id>";

// Selects the word from the first argument ("status" when there is none) and runs it; an
// unknown word prints the usage text and succeeds.
int runCommandWord(const CommandContext& context);

int runStatusCommand(const CommandContext& context);
int runRequestPermissionsCommand(const CommandContext& context);
int runCapabilitiesCommand(const CommandContext& context);
int runPairInitCommand(const CommandContext& context);
int runDevicesCommand(const CommandContext& context);
int runRevokeCommand(const CommandContext& context);
int runServeRelayCommand(const CommandContext& context);
int runServeLoopbackCommand(const CommandContext& context);
int runAgentCommand(const CommandContext& context);

}  // namespace quillane
