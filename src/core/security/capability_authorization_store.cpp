#include "core/security/capability_authorization_store.h"

#include <system_error>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "core/security/store_file_update.h"

namespace quillane {
namespace {

const char* word(bool value) { return value ? "true" : "false"; }

std::string auditSummary(const CapabilityAuthorizationPolicy& policy) {
  return std::string("Capabilities updated: capture=") + word(policy.desktopCaptureAuthorized) +
         " input=" + word(policy.desktopInputAuthorized) +
         " terminal=" + word(policy.terminalExecutionAuthorized) +
         " camera=" + word(policy.allowsCamera()) + " audio=" + word(policy.allowsAudio()) +
         " remotePairing=" + word(policy.allowsRemotePairing());
}

}  // namespace

CapabilityAuthorizationStore::CapabilityAuthorizationStore(
    CapabilityAuthorizationPolicy initialPolicy,
    std::optional<std::filesystem::path> storageFileURL)
    : policy_(std::move(initialPolicy)), storageFileURL_(std::move(storageFileURL)) {
  if (storageFileURL_) storageFileReader_.emplace(*storageFileURL_);
  std::lock_guard guard(lock_);
  reloadLocked();
}

void CapabilityAuthorizationStore::reloadLocked() {
  if (!storageFileReader_) return;
  try {
    // Unchanged since the last read: the policy already holds it.
    if (!storageFileReader_->changedSinceLastRead()) return;
    replacePolicyLocked(storageFileReader_->read());
  } catch (const std::system_error&) {
    // An unreadable file leaves the last policy in place.
  }
}

void CapabilityAuthorizationStore::replacePolicyLocked(const std::optional<std::string>& contents) {
  if (!contents) return;
  try {
    policy_ = decodeJsonText<CapabilityAuthorizationPolicy>(*contents, DateForm::storeSeconds);
  } catch (const DecodingError&) {
    // A corrupt file leaves the last policy in place; the next change writes over it.
  }
}

CapabilityAuthorizationPolicy CapabilityAuthorizationStore::currentPolicy() {
  std::lock_guard guard(lock_);
  reloadLocked();
  return policy_;
}

CapabilityAuthorizationPolicy CapabilityAuthorizationStore::updatePolicy(
    const PolicyChange& change, SanitizedAuditLogger* auditLogger, const std::string& actorDeviceId,
    Date now) {
  CapabilityAuthorizationPolicy result;
  {
    std::lock_guard guard(lock_);
    std::optional<StoreFileUpdate> update;
    if (storageFileURL_) {
      update.emplace(*storageFileURL_);
      replacePolicyLocked(update->contents());
    }
    result = policy_;
    if (change.desktopCaptureAuthorized) {
      result.desktopCaptureAuthorized = *change.desktopCaptureAuthorized;
    }
    if (change.desktopInputAuthorized) {
      result.desktopInputAuthorized = *change.desktopInputAuthorized;
    }
    if (change.terminalExecutionAuthorized) {
      result.terminalExecutionAuthorized = *change.terminalExecutionAuthorized;
    }
    if (change.cameraAuthorized) result.cameraAuthorized = change.cameraAuthorized;
    if (change.audioAuthorized) result.audioAuthorized = change.audioAuthorized;
    if (change.remotePairingAuthorized) {
      result.remotePairingAuthorized = change.remotePairingAuthorized;
    }
    result.updatedAt = now;
    if (update) update->commit(encodeJsonText(result, DateForm::storeSeconds));
    policy_ = result;
  }
  if (auditLogger) {
    auditLogger->record("CAPABILITY_POLICY", actorDeviceId, "UPDATED", auditSummary(result), now);
  }
  return result;
}

}  // namespace quillane
