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
  if (storageFileURL_) {
    storageFileReader_.emplace(*storageFileURL_);
    stateFile_.emplace(*storageFileURL_, "with the first-run capability policy");
  }
  std::lock_guard guard(lock_);
  reloadLocked();
}

void CapabilityAuthorizationStore::reloadLocked() {
  if (!storageFileReader_) return;
  try {
    // Unchanged since the last read: the policy (or the damage) already holds it.
    if (!stateFile_->readWith([&] { return storageFileReader_->changedSinceLastRead(); })) return;
    replacePolicyLocked(stateFile_->readWith([&] { return storageFileReader_->read(); }));
  } catch (const StateFileError& problem) {
    fileProblem_ = problem;
  }
}

void CapabilityAuthorizationStore::replacePolicyLocked(const std::optional<std::string>& contents) {
  fileProblem_.reset();
  if (!contents) return;
  try {
    policy_ = stateFile_->decode(*contents, [](std::string_view text) {
      return decodeJsonText<CapabilityAuthorizationPolicy>(text, DateForm::storeSeconds);
    });
  } catch (const StateFileError& problem) {
    fileProblem_ = problem;
  }
}

CapabilityAuthorizationPolicy CapabilityAuthorizationStore::currentPolicy() {
  std::lock_guard guard(lock_);
  reloadLocked();
  if (fileProblem_) throw *fileProblem_;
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
      replacePolicyLocked(stateFile_->readWith([&] { return update->contents(); }));
      // A damaged file is refused, never replaced by the last policy with this change.
      if (fileProblem_) throw *fileProblem_;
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
