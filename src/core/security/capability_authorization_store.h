#pragma once

// The owner's capability policy: which capabilities a paired phone may use. Only the owner
// changes it, at this computer (the `capabilities` command and the serving options); phones
// only feel its effect. A one-shot command may change the file while the daemon runs, so every
// read of the policy looks at the file again and reads it whenever it changed, and every change
// is made under an exclusive lock beside the file on what the file holds at that moment. A
// damaged or unreadable file is never taken as the initial policy nor written over: while it is
// so, every read and every change throws its StateFileError (core/storage/state_file.h).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/storage/changed_file_reader.h"
#include "core/storage/state_file.h"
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

  // The policy is `initialPolicy` until a file exists; nothing is created here, and a damaged
  // file is reported by the first read, not here.
  explicit CapabilityAuthorizationStore(
      CapabilityAuthorizationPolicy initialPolicy,
      std::optional<std::filesystem::path> storageFileURL = std::nullopt);

  CapabilityAuthorizationStore(const CapabilityAuthorizationStore&) = delete;
  CapabilityAuthorizationStore& operator=(const CapabilityAuthorizationStore&) = delete;

  // True when a storage location was given, whether or not the file exists yet.
  bool hasPersistentStorage() const { return storageFileURL_.has_value(); }

  // The policy as the file holds it now; a missing file gives the last policy read. Throws
  // StateFileError while the file is damaged or unreadable.
  CapabilityAuthorizationPolicy currentPolicy();

  // Sets the given switches and `updatedAt` = `now` (also when nothing else changes), writes
  // the file and returns the new policy; then records "CAPABILITY_POLICY" with the actor's id
  // when a logger is given. Throws StateFileError when the file is damaged or unreadable and
  // std::system_error when it cannot be locked or written: the policy and the file then stay as
  // they were and nothing is audited.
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
  std::optional<StateFile> stateFile_;
  // Why the file as last looked at cannot be used; cleared once it reads well or is missing.
  std::optional<StateFileError> fileProblem_;
};

}  // namespace quillane
