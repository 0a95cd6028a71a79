// `devices`: the paired phones, revoked ones too, earliest pairing first. Channel secrets are
// never printed.
#include <string>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"

namespace quillane {

int runDevicesCommand(const CommandContext& context) {
  const auto devices = context.runtime.deviceRegistry->listDevices();
  if (devices.empty()) {
    context.console.line("No paired devices registered.");
    return kExitSuccess;
  }
  for (const auto& device : devices) {
    context.console.line("- [" + std::string(device.isRevoked ? "REVOKED" : "ACTIVE") + "] " +
                         device.identity.deviceName + " (" + device.identity.deviceId +
                         ") fingerprint=" + device.identity.keyFingerprintSHA256 +
                         " relayChannel=" + device.relayChannelId.value_or("none"));
  }
  return kExitSuccess;
}

}  // namespace quillane
