// Reads arbitrary bytes back as each store file of the configuration folder: pending pairings,
// paired devices, the capability policy, the relay channel and the host identity. A store
// either reads the file or refuses it with the file's error (a thrown error for the identity),
// and keeps working afterwards.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string_view>

#include "core/security/capability_authorization_store.h"
#include "core/security/keychain_identity_store.h"
#include "core/security/paired_device_registry.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/transport/relay_channel_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& folder = quillane::fuzz::scratchFolder();
  const quillane::Date now = quillane::Date::fromSecondsSince1970(1'780'000'000);
  // Plain writes: the stores' own atomic writes would spend most of the time in fsync.
  auto seed = [&](const char* name) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), bytes.size());
    return folder / name;
  };

  quillane::SingleUsePairingManager pairing(3, seed("pending-pairings.json"));
  (void)pairing.storedChallenge("pair-00000000-0000-0000-0000-000000000000");

  // A file that does not read as the store's records is refused with the file's error, never
  // taken as empty.
  auto refusedOrRead = [](auto&& use) {
    try {
      use();
    } catch (const quillane::StateFileError&) {
    }
  };
  quillane::PairedDeviceRegistry registry(seed("paired-devices.json"));
  refusedOrRead([&] { (void)registry.listDevices(); });
  refusedOrRead([&] { (void)registry.activeRelayCredentials(); });
  try {
    (void)registry.verifyActiveDevice("PHONE");
  } catch (const std::exception&) {
  }

  quillane::CapabilityAuthorizationStore capabilities(
      quillane::CapabilityAuthorizationPolicy{.updatedAt = now}, seed("capabilities.json"));
  refusedOrRead([&] { (void)capabilities.currentPolicy(); });

  quillane::RelayChannelStore channel(seed("relay-channel.json"));
  refusedOrRead([&] { (void)channel.load(); });
  refusedOrRead([&] { (void)channel.credentials("wss://relay.example/v1/relay"); });

  seed("mac-companion-host.identity.json");
  quillane::KeychainIdentityStore identities("fuzz", folder);
  try {
    (void)identities.loadIdentity("mac-companion-host");
  } catch (const std::exception&) {
  }
  return 0;
}
