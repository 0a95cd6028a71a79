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
// A word or option this program does not know: the usage on standard error.
inline constexpr int kExitUsage = 2;

// The usage text, one line per word; printed on standard output for `help` or `--help`, and on
// standard error after an unknown word or option.
inline constexpr std::string_view kUsageText =
    "Usage: quillane-remote-companion [WORD] [OPTIONS]   (no word: status)\n"
    "  status\n"
    "  request-permissions\n"
    "  capabilities [--enable-SWITCH | --disable-SWITCH]...   (SWITCH: desktop-capture, "
    "desktop-input, local-pty, camera, audio, remote-pairing)\n"
    "  pair-init [--ttl 90] [--relay-url wss://...] [--no-qr] [--show-link] [--json] "
    "[--endpoint URL] [--export-bootstrap FILE [--include-relay-secret]]\n"
    "  devices\n"
    "  revoke <device-id>\n"
    "  serve-relay [--relay-url wss://...] [--no-lan] [--enable-desktop-input] "
    "[--enable-local-pty]\n"
    "  agent [install [--relay-url wss://...] [--no-lan] | uninstall | restart | status]\n"
    "  serve-loopback [--port 48721] [--bind 127.0.0.1 [--owner-approved-lan-bind]] "
    "[--relay-url wss://...] [--enable-desktop-input] [--enable-local-pty]\n"
    "  help";
inline constexpr std::string_view kRevokeUsageText =
    "Usage: quillane-remote-companion revoke <device-id>";

// Selects the word from the first argument ("status" when there is none) and runs it. `help`,
// and `--help` anywhere but as an option's value, print the usage; an unknown word, or an
// option the word does not take, prints the usage on standard error with status 2.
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
