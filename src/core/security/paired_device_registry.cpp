#include "core/security/paired_device_registry.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "core/security/store_file_update.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {
namespace {

using Table = std::map<std::string, PairedDeviceRegistry::DeviceRecord>;

// Bytes of a fresh relay channel secret.
constexpr std::size_t kRelaySecretBytes = 32;

std::string encodeTable(const Table& table) {
  Json object = Json::object();
  for (const auto& [deviceId, record] : table) {
    object[deviceId] = encodeJson(record, DateForm::storeSeconds);
  }
  return dumpCompact(object);
}

Table decodeTable(std::string_view text) {
  Json json = parseJsonText(text);
  if (!json.is_object()) throw DecodingError("expected an object of device records");
  Table table;
  for (const auto& [deviceId, value] : json.items()) {
    table.emplace(deviceId,
                  decodeJson<PairedDeviceRegistry::DeviceRecord>(value, DateForm::storeSeconds));
  }
  return table;
}

// Records ordered by pairing date, stable among equal dates.
std::vector<const PairedDeviceRegistry::DeviceRecord*> byPairing(const Table& table,
                                                                 bool newestFirst) {
  std::vector<const PairedDeviceRegistry::DeviceRecord*> records;
  for (const auto& [deviceId, record] : table) records.push_back(&record);
  std::stable_sort(records.begin(), records.end(), [newestFirst](auto* a, auto* b) {
    return newestFirst ? a->identity.pairedAt > b->identity.pairedAt
                       : a->identity.pairedAt < b->identity.pairedAt;
  });
  return records;
}

// The relay secret some record already holds: active phones before revoked ones, the newest
// pairing first, so a new phone joins the channel the current phones use.
std::optional<std::string> sharedRelaySecret(const Table& table) {
  for (bool revoked : {false, true}) {
    for (const auto* record : byPairing(table, true)) {
      if (record->isRevoked == revoked && record->relayChannelSecretHex) {
        return record->relayChannelSecretHex;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void PairedDeviceRegistry::DeviceRecord::encodeMembers(JsonObjectWriter& out) const {
  out.required("identity", identity);
  out.required("isRevoked", isRevoked);
  out.optional("revokedAt", revokedAt);
  out.required("lastSeenAt", lastSeenAt);
  out.optional("relayChannelId", relayChannelId);
  out.optional("relayChannelSecretHex", relayChannelSecretHex);
}

PairedDeviceRegistry::DeviceRecord PairedDeviceRegistry::DeviceRecord::decodeMembers(
    const JsonObjectReader& in) {
  return {
      in.required<PeerPublicIdentity>("identity"),
      in.required<bool>("isRevoked"),
      in.optional<Date>("revokedAt"),
      in.required<Date>("lastSeenAt"),
      in.optional<std::string>("relayChannelId"),
      in.optional<std::string>("relayChannelSecretHex"),
  };
}

PairedDeviceRegistry::PairedDeviceRegistry(std::optional<std::filesystem::path> storageFileURL,
                                           std::shared_ptr<TimeSource> time)
    : storageFileURL_(std::move(storageFileURL)), time_(std::move(time)) {
  if (storageFileURL_) {
    storageFileReader_.emplace(*storageFileURL_);
    stateFile_.emplace(*storageFileURL_, "with no paired phones (each phone must then pair again)");
  }
  std::lock_guard guard(lock_);
  reloadLocked();
}

void PairedDeviceRegistry::reloadLocked() {
  if (!storageFileReader_) return;
  try {
    // Unchanged since the last read: the table (or the damage) already holds it.
    if (!stateFile_->readWith([&] { return storageFileReader_->changedSinceLastRead(); })) return;
    replaceTableLocked(stateFile_->readWith([&] { return storageFileReader_->read(); }));
  } catch (const StateFileError& problem) {
    tableMirrorsFile_ = false;
    fileProblem_ = problem;
  }
}

void PairedDeviceRegistry::replaceTableLocked(const std::optional<std::string>& contents) {
  tableMirrorsFile_ = false;
  fileProblem_.reset();
  if (!contents) {
    // No file: no paired phone, as the next start would find, and nothing of this process's
    // table comes back with the next change.
    devices_.clear();
    return;
  }
  try {
    devices_ = stateFile_->decode(*contents, decodeTable);
    tableMirrorsFile_ = true;
  } catch (const StateFileError& problem) {
    fileProblem_ = problem;
  }
}

void PairedDeviceRegistry::reloadOrThrowLocked() {
  reloadLocked();
  throwFileProblemLocked();
}

void PairedDeviceRegistry::throwFileProblemLocked() {
  if (!fileProblem_) return;
  ++refusalsForFileTrouble_;
  throw *fileProblem_;
}

template <class Change>
auto PairedDeviceRegistry::updateLocked(Change&& change) {
  std::optional<StoreFileUpdate> update;
  if (storageFileURL_) {
    update.emplace(*storageFileURL_);
    replaceTableLocked(stateFile_->readWith([&] { return update->contents(); }));
    // A damaged file is refused, never replaced by the table with this change.
    throwFileProblemLocked();
  }
  Table next = devices_;
  auto result = change(next);
  if (update) update->commit(encodeTable(next));
  devices_ = std::move(next);
  tableMirrorsFile_ = update.has_value();
  return result;
}

std::string PairedDeviceRegistry::registerPairedDevice(
    const PeerPublicIdentity& identity, std::optional<std::string> relayChannelId,
    std::optional<std::string> relayChannelSecretHex) {
  const std::string fingerprint = CryptoUtilities::computeIdentityFingerprint(
      identity.signingPublicKeyBase64, identity.agreementPublicKeyBase64);
  if (!CryptoUtilities::constantTimeEqual(fingerprint, identity.keyFingerprintSHA256)) {
    throw QuillaneCryptoError::peerFingerprintMismatch();
  }

  std::lock_guard guard(lock_);
  return updateLocked([&](Table& table) {
    std::string secret;
    if (relayChannelSecretHex) {
      secret = *relayChannelSecretHex;
    } else if (auto shared = sharedRelaySecret(table)) {
      secret = *shared;
    } else {
      secret = CryptoUtilities::randomHex(kRelaySecretBytes);
    }
    table.insert_or_assign(identity.deviceId, DeviceRecord{
                                                  .identity = identity,
                                                  .isRevoked = false,
                                                  .revokedAt = std::nullopt,
                                                  .lastSeenAt = time_->now(),
                                                  .relayChannelId = relayChannelId,
                                                  .relayChannelSecretHex = secret,
                                              });
    return secret;
  });
}

PeerPublicIdentity PairedDeviceRegistry::verifyActiveDevice(const std::string& deviceId) {
  std::lock_guard guard(lock_);
  reloadOrThrowLocked();
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) throw SecurityPolicyError::deviceNotPaired(deviceId);
  if (found->second.isRevoked) throw SecurityPolicyError::deviceRevoked(deviceId);
  // While the table mirrors the file, the next query would read the file's date back, as it
  // always did when every query read the file; keeping the table untouched keeps it so.
  if (!tableMirrorsFile_) found->second.lastSeenAt = time_->now();
  return found->second.identity;
}

void PairedDeviceRegistry::revokeDevice(const std::string& deviceId,
                                        SanitizedAuditLogger* auditLogger, Date now) {
  std::string deviceName;
  {
    std::lock_guard guard(lock_);
    deviceName = updateLocked([&](Table& table) {
      auto found = table.find(deviceId);
      if (found == table.end()) throw SecurityPolicyError::deviceNotPaired(deviceId);
      found->second.isRevoked = true;
      found->second.revokedAt = now;
      return found->second.identity.deviceName;
    });
  }
  if (auditLogger) {
    auditLogger->record(
        "DEVICE_REVOCATION", deviceId, "REVOKED",
        "Device '" + deviceName + "' (" + deviceId + ") revoked; active sessions terminated", now);
  }
}

std::vector<PairedDeviceRegistry::DeviceRecord> PairedDeviceRegistry::listDevices() {
  std::lock_guard guard(lock_);
  reloadOrThrowLocked();
  std::vector<DeviceRecord> records;
  for (const auto* record : byPairing(devices_, false)) records.push_back(*record);
  return records;
}

std::size_t PairedDeviceRegistry::activePairedDeviceCount() {
  std::lock_guard guard(lock_);
  reloadOrThrowLocked();
  return static_cast<std::size_t>(std::count_if(
      devices_.begin(), devices_.end(), [](const auto& item) { return !item.second.isRevoked; }));
}

std::optional<PairedDeviceRegistry::RelayCredentials>
PairedDeviceRegistry::activeRelayCredentials() {
  std::lock_guard guard(lock_);
  reloadOrThrowLocked();
  for (const auto* record : byPairing(devices_, true)) {
    if (!record->isRevoked && record->relayChannelId && record->relayChannelSecretHex) {
      return RelayCredentials{*record->relayChannelId, *record->relayChannelSecretHex};
    }
  }
  return std::nullopt;
}

std::uint64_t PairedDeviceRegistry::refusalsForFileTrouble() const {
  std::lock_guard guard(lock_);
  return refusalsForFileTrouble_;
}

PairedDeviceRegistry::HostRelayChannelProvider PairedDeviceRegistry::hostRelayChannelProvider()
    const {
  std::lock_guard guard(lock_);
  return hostRelayChannelProvider_;
}

void PairedDeviceRegistry::setHostRelayChannelProvider(HostRelayChannelProvider provider) {
  std::lock_guard guard(lock_);
  hostRelayChannelProvider_ = std::move(provider);
}

}  // namespace quillane
