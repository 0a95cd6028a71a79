#pragma once
// What both serving words do with the owner's flags before they connect anything, and the
// capability banner they print last.
#include <string>

#include "shared/records/policy_records.h"
#include "shared/text/date.h"

namespace quillane {

class CommandLineArguments;
struct CompanionRuntime;

class OwnerServingFlags {
 public:
  static constexpr std::string_view kEnableDesktopInput = "--enable-desktop-input";
  static constexpr std::string_view kEnableLocalPTY = "--enable-local-pty";

  OwnerServingFlags() = delete;

  // `--enable-desktop-input` and `--enable-local-pty` switch on what they name and desktop
  // capture with them (never anything off; without either the policy is not touched); then the
  // tmux controller's mode follows the stored terminal switch. A policy that cannot be written
  // throws std::system_error.
  static void apply(CompanionRuntime& runtime, const CommandLineArguments& args, Date now);

  // "Capabilities: capture=… input=… terminal=… camera=… audio=…"; unset switches read false.
  static std::string capabilityBanner(const CapabilityAuthorizationPolicy& policy);
};

}  // namespace quillane
