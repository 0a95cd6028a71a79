#include "core/security/keychain_identity_store.h"

#include <utility>

#include "core/storage/state_file.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/storage/secure_file.h"
#include "shared/text/uuid.h"

namespace quillane {
namespace {

// The stored form of one identity; dates as seconds since 2001, every member required.
struct StoredIdentityRecord {
  std::string deviceId;
  std::string deviceName;
  PeerRole role{};
  std::string signingPrivateKeyBase64;
  std::string agreementPrivateKeyBase64;
  Date createdAt;

  void encodeMembers(JsonObjectWriter& out) const {
    out.required("deviceId", deviceId);
    out.required("deviceName", deviceName);
    out.required("role", role);
    out.required("signingPrivateKeyBase64", signingPrivateKeyBase64);
    out.required("agreementPrivateKeyBase64", agreementPrivateKeyBase64);
    out.required("createdAt", createdAt);
  }

  static StoredIdentityRecord decodeMembers(const JsonObjectReader& in) {
    return {
        in.required<std::string>("deviceId"),
        in.required<std::string>("deviceName"),
        in.required<PeerRole>("role"),
        in.required<std::string>("signingPrivateKeyBase64"),
        in.required<std::string>("agreementPrivateKeyBase64"),
        in.required<Date>("createdAt"),
    };
  }
};

std::string encodeIdentity(const DeviceKeyPairMaterial& material) {
  StoredIdentityRecord record{
      material.deviceId(),
      material.deviceName(),
      material.role(),
      base64Encode(material.signingPrivateKey().raw()),
      base64Encode(material.agreementPrivateKey().raw()),
      material.createdAt(),
  };
  return encodeJsonText(record, DateForm::storeSeconds);
}

DeviceKeyPairMaterial decodeIdentity(std::string_view json) {
  auto record = decodeJsonText<StoredIdentityRecord>(json, DateForm::storeSeconds);
  auto signingRaw = base64Decode(record.signingPrivateKeyBase64);
  auto agreementRaw = base64Decode(record.agreementPrivateKeyBase64);
  if (!signingRaw || !agreementRaw) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  auto signingKey = Ed25519PrivateKey::fromRaw(*signingRaw);
  if (!signingKey) throw CryptoPrimitiveFailure("the stored Ed25519 signing key is not 32 bytes");
  auto agreementKey = X25519PrivateKey::fromRaw(*agreementRaw);
  if (!agreementKey) {
    throw CryptoPrimitiveFailure("the stored X25519 agreement key is not 32 bytes");
  }
  return DeviceKeyPairMaterial(std::move(record.deviceId), std::move(record.deviceName),
                               record.role, *signingKey, *agreementKey, record.createdAt);
}

DeviceKeyPairMaterial createIdentity(std::string_view defaultName, PeerRole role, Date now) {
  return DeviceKeyPairMaterial(Uuid::random().upperText(), std::string(defaultName), role,
                               Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), now);
}

}  // namespace

KeychainIdentityStore::KeychainIdentityStore(std::string serviceName,
                                             std::optional<std::filesystem::path> fallbackDirectory,
                                             std::shared_ptr<SecretItemStore> secretItems,
                                             std::shared_ptr<TimeSource> time)
    : serviceName_(std::move(serviceName)),
      fallbackDirectory_(std::move(fallbackDirectory)),
      secretItems_(std::move(secretItems)),
      time_(std::move(time)) {}

std::filesystem::path KeychainIdentityStore::identityFilePath(std::string_view account) const {
  return fallbackDirectory_.value_or(std::filesystem::path()) /
         (std::string(account) + ".identity.json");
}

SecretItemStore& KeychainIdentityStore::secretItems() const {
  if (!secretItems_) throw QuillaneCryptoError::keychainFailure(SecretItemStatus::notAvailable);
  return *secretItems_;
}

std::optional<DeviceKeyPairMaterial> KeychainIdentityStore::loadIdentity(
    std::string_view account) const {
  if (fallbackDirectory_) {
    const StateFile file(identityFilePath(account),
                         "with a new identity (every paired phone must then pair again)");
    auto contents = file.read();
    if (!contents) return std::nullopt;
    return file.decode(*contents, decodeIdentity);
  }
  auto result = secretItems().copyItem(serviceName_, account);
  if (result.status == SecretItemStatus::itemNotFound) return std::nullopt;
  if (result.status != SecretItemStatus::success) {
    throw QuillaneCryptoError::keychainFailure(result.status);
  }
  if (!result.data) throw QuillaneCryptoError::keychainFailure(SecretItemStatus::success);
  return decodeIdentity(*result.data);
}

void KeychainIdentityStore::saveIdentity(const DeviceKeyPairMaterial& material,
                                         std::string_view account) const {
  if (!fallbackDirectory_) return writeSecretItem(material, account);
  ensureDirectory(*fallbackDirectory_, 0700);
  ExclusiveFileLock lock(ExclusiveFileLock::besides(identityFilePath(account)));
  writeIdentityFile(material, account);
}

DeviceKeyPairMaterial KeychainIdentityStore::loadOrCreateIdentity(std::string_view account,
                                                                  std::string_view defaultName,
                                                                  PeerRole role) const {
  if (auto stored = loadIdentity(account)) return *stored;
  if (!fallbackDirectory_) {
    auto created = createIdentity(defaultName, role, time_->now());
    writeSecretItem(created, account);
    return created;
  }
  ensureDirectory(*fallbackDirectory_, 0700);
  ExclusiveFileLock lock(ExclusiveFileLock::besides(identityFilePath(account)));
  // Another process may have stored one while this one waited for the lock.
  if (auto stored = loadIdentity(account)) return *stored;
  auto created = createIdentity(defaultName, role, time_->now());
  writeIdentityFile(created, account);
  return created;
}

void KeychainIdentityStore::writeIdentityFile(const DeviceKeyPairMaterial& material,
                                              std::string_view account) const {
  writeFileAtomically(identityFilePath(account), encodeIdentity(material), 0600);
}

void KeychainIdentityStore::writeSecretItem(const DeviceKeyPairMaterial& material,
                                            std::string_view account) const {
  auto& items = secretItems();
  std::string json = encodeIdentity(material);
  items.deleteItem(serviceName_, account);  // replacing: a missing item is fine
  std::int32_t status = items.addItem(serviceName_, account, json);
  if (status != SecretItemStatus::success) throw QuillaneCryptoError::keychainFailure(status);
}

}  // namespace quillane
