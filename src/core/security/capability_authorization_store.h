#pragma once

// The owner's capability policy: which capabilities a paired phone may use. Only the owner
// changes it, at this computer (the `capabilities` command and the serving options); phones
// only feel its effect. A one-shot command may change the file while the daemon runs, so every
// read of the policy looks at the file again and reads it whenever it changed, and every change
// is made under an exclusive lock beside the file on what the file holds at that moment.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/storage/changed_file_reader.h"
#include "shared/records/policy_records.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger;

class CapabilityAuthorizationStore {
 public:
  // The switches one change sets; an absent one leaves its switch as it is.
  struct PolicyChange {
    std::optional<bool> desktopCaptureAuthorized;
    std::optional<bool> desktopInputAuthorized;
    std::optional<bool> terminalExecutionAuthorized;
    std::optional<bool> cameraAuthorized;
    std::optional<bool> audioAuthorized;
    std::optional<bool> remotePairingAuthorized;
  };

  // The policy is `initialPolicy` until a file exists that decodes; nothing is created here.
  explicit CapabilityAuthorizationStore(
      CapabilityAuthorizationPolicy initialPolicy,
      std::optional<std::filesystem::path> storageFileURL = std::nullopt);

  CapabilityAuthorizationStore(const CapabilityAuthorizationStore&) = delete;
  CapabilityAuthorizationStore& operator=(const CapabilityAuthorizationStore&) = delete;

  // True when a storage location was given, whether or not the file exists yet.
  bool hasPersistentStorage() const { return storageFileURL_.has_value(); }

  // The policy as the file holds it now; a missing, unreadable or undecodable file gives the
  // last policy read.
  CapabilityAuthorizationPolicy currentPolicy();

  // Sets the given switches and `updatedAt` = `now` (also when nothing else changes), writes
  // the file and returns the new policy; then records "CAPABILITY_POLICY" with the actor's id
  // when a logger is given. Throws std::system_error when the file cannot be locked, read or
  // written: the policy then stays as it was and nothing is audited.
  CapabilityAuthorizationPolicy updatePolicy(const PolicyChange& change,
                                             SanitizedAuditLogger* auditLogger,
                                             const std::string& actorDeviceId, Date now);

  const std::optional<std::filesystem::path>& storageFileURL() const { return storageFileURL_; }

 private:
  void reloadLocked();
  void replacePolicyLocked(const std::optional<std::string>& contents);

  std::mutex lock_;
  CapabilityAuthorizationPolicy policy_;
  const std::optional<std::filesystem::path> storageFileURL_;
  // Reads the file only when it changed since the policy was last read from it.
  std::optional<ChangedFileReader> storageFileReader_;
};

}  // namespace quillane
