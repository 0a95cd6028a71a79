#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/time_source.h"
#include "platform/secret_item_store.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/protocol_constants.h"

namespace quillane {

// Keeps device identities across runs. With a folder (file mode, what the daemon always uses)
// each account's identity is the file "<account>.identity.json" in it, mode 0600 from its first
// byte, inside a folder created 0700. Without a folder (keychain mode) each account's identity is
// one secret item under `serviceName`; with no secret item store either, as on a machine without
// a keychain service, every load and save is refused with `keychainFailure` ("not available").
//
// Nothing is cached: every call reads or writes the file or the item anew. Creating a missing
// identity in file mode happens under an exclusive lock on "<file>.lock" with a second look
// inside it, so processes that start together on a fresh folder all end with the one identity
// that was stored.
class KeychainIdentityStore {
 public:
  KeychainIdentityStore(std::string serviceName,
                        std::optional<std::filesystem::path> fallbackDirectory,
                        std::shared_ptr<SecretItemStore> secretItems = nullptr,
                        std::shared_ptr<TimeSource> time = TimeSource::system());

  const std::string& serviceName() const { return serviceName_; }
  const std::optional<std::filesystem::path>& fallbackDirectory() const {
    return fallbackDirectory_;
  }

  // The stored identity of `account`, or absent when none is stored. A damaged record is an
  // error, never an absent identity: in file mode a damaged or unreadable file is a
  // StateFileError naming the file and what to do (the reason, such as a key text that is not
  // base64, inside it); in keychain mode a damaged item throws DecodingError,
  // `invalidBase64KeyMaterial` or CryptoPrimitiveFailure, and keychain errors `keychainFailure`.
  std::optional<DeviceKeyPairMaterial> loadIdentity(std::string_view account) const;

  // Stores `material` for `account`, replacing whatever was stored; the old record is replaced
  // only by a complete new one.
  void saveIdentity(const DeviceKeyPairMaterial& material, std::string_view account) const;

  // The stored identity (its stored name and role win over `defaultName` and `role`), or a new
  // one that has just been stored: an upper-case random UUID as device id, fresh keys, created
  // at `time`'s now. A load error is thrown and nothing is created; a new identity is never
  // returned unsaved.
  DeviceKeyPairMaterial loadOrCreateIdentity(std::string_view account, std::string_view defaultName,
                                             PeerRole role) const;

  // The identity file of `account` in file mode.
  std::filesystem::path identityFilePath(std::string_view account) const;

 private:
  SecretItemStore& secretItems() const;
  void writeIdentityFile(const DeviceKeyPairMaterial& material, std::string_view account) const;
  void writeSecretItem(const DeviceKeyPairMaterial& material, std::string_view account) const;

  std::string serviceName_;
  std::optional<std::filesystem::path> fallbackDirectory_;
  std::shared_ptr<SecretItemStore> secretItems_;
  std::shared_ptr<TimeSource> time_;
};

}  // namespace quillane
