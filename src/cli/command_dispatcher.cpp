#include <array>
#include <string>
#include <string_view>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/console.h"

namespace quillane {

namespace {

using WordOptions = CommandLineArguments::WordOptions;

constexpr std::array<std::string_view, 12> kCapabilitiesFlags{
    "--enable-desktop-capture", "--disable-desktop-capture", "--enable-desktop-input",
    "--disable-desktop-input",  "--enable-local-pty",        "--disable-local-pty",
    "--enable-camera",          "--disable-camera",          "--enable-audio",
    "--disable-audio",          "--enable-remote-pairing",   "--disable-remote-pairing"};
constexpr std::array<std::string_view, 4> kPairInitFlags{"--include-relay-secret", "--json",
                                                         "--no-qr", "--show-link"};
constexpr std::array<std::string_view, 6> kPairInitValueFlags{
    "--ttl",           "--endpoint",      "--relay-url", "--export-bootstrap",
    "--autotest-mode", "--auto-test-mode"};
constexpr std::array<std::string_view, 1> kAgentFlags{"--no-lan"};
constexpr std::array<std::string_view, 1> kRelayURLFlag{"--relay-url"};
constexpr std::array<std::string_view, 4> kServeRelayFlags{"--agent", "--enable-desktop-input",
                                                           "--enable-local-pty", "--no-lan"};
constexpr std::array<std::string_view, 3> kServeLoopbackFlags{
    "--owner-approved-lan-bind", "--enable-desktop-input", "--enable-local-pty"};
constexpr std::array<std::string_view, 3> kServeLoopbackValueFlags{"--port", "--bind",
                                                                   "--relay-url"};

struct Word {
  std::string_view name;
  int (*run)(const CommandContext&);
  WordOptions options;
};

// The words in the order they are compared, with the options each takes.
const std::array<Word, 9> kWords{{
    {"status", runStatusCommand, {}},
    {"request-permissions", runRequestPermissionsCommand, {}},
    {"capabilities", runCapabilitiesCommand, {.flags = kCapabilitiesFlags}},
    {"pair-init", runPairInitCommand, {.flags = kPairInitFlags, .valueFlags = kPairInitValueFlags}},
    {"devices", runDevicesCommand, {}},
    {"revoke", runRevokeCommand, {.positionals = 1}},
    {"agent",
     runAgentCommand,
     {.flags = kAgentFlags, .valueFlags = kRelayURLFlag, .positionals = 1}},
    {"serve-relay", runServeRelayCommand, {.flags = kServeRelayFlags, .valueFlags = kRelayURLFlag}},
    {"serve-loopback",
     runServeLoopbackCommand,
     {.flags = kServeLoopbackFlags, .valueFlags = kServeLoopbackValueFlags}},
}};

int usageError(Console& console, const std::string& problem) {
  console.errorLine("quillane-remote-companion: " + problem);
  console.errorLine(kUsageText);
  return kExitUsage;
}

}  // namespace

int runCommandWord(const CommandContext& context) {
  const auto& args = context.args;
  const std::string command = args.command();
  if (command == "help" || command == CommandLineArguments::kHelpFlag) {
    context.console.line(kUsageText);
    return kExitSuccess;
  }
  for (const auto& word : kWords) {
    if (command != word.name) continue;
    if (args.asksForHelp(word.options)) {
      context.console.line(kUsageText);
      return kExitSuccess;
    }
    if (auto unknown = args.firstUnknownOption(word.options)) {
      return usageError(context.console, "unknown option " + *unknown + " for " + command);
    }
    return word.run(context);
  }
  return usageError(context.console, "unknown word \"" + command + "\"");
}

}  // namespace quillane
