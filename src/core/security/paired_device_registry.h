#pragma once

// The phones the owner has paired with this computer: each phone's public identity, whether the
// owner revoked it, and the relay channel it was given. The daemon and the one-shot commands
// (`devices`, `revoke`, `status`, `pair-init`) each hold a registry over the same file, so every
// operation looks at the file again first and reads it whenever it changed; a revocation made by
// a one-shot command takes effect in the daemon at its next query. The file is the truth: one
// that is missing (moved aside by the owner, say) holds no paired phone, as it would for the
// next start, and a change made then starts from that empty table. Changes are made under an
// exclusive lock beside the file and on what the file holds at that moment, so a registration
// and a revocation made by two processes at once both survive. A damaged or unreadable file is
// never taken as an empty table nor written over: while it is so, every query and every change
// throws its StateFileError (core/storage/state_file.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/changed_file_reader.h"
#include "core/storage/state_file.h"
#include "core/time/time_source.h"
#include "shared/json/json_coding.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger;

class PairedDeviceRegistry {
 public:
  // One paired phone, kept under its identity's device id.
  struct DeviceRecord {
    PeerPublicIdentity identity;
    bool isRevoked = false;
    std::optional<Date> revokedAt;
    // When the record was made; in memory also when the phone last passed
    // `verifyActiveDevice` (never written for that alone).
    Date lastSeenAt;
    std::optional<std::string> relayChannelId;
    // That channel's shared secret, lower-case hex.
    std::optional<std::string> relayChannelSecretHex;

    bool operator==(const DeviceRecord&) const = default;

    void encodeMembers(JsonObjectWriter& out) const;
    static DeviceRecord decodeMembers(const JsonObjectReader& in);
  };

  // A relay channel: its id and its shared secret in hex.
  struct RelayCredentials {
    std::string channelId;
    std::string secretHex;

    bool operator==(const RelayCredentials&) const = default;
  };

  // Set by start-up; the pairing manager asks it for the channel to give a new phone. The
  // registry only stores it.
  using HostRelayChannelProvider = std::function<std::optional<RelayCredentials>()>;

  // Reads the file when it exists; the table starts empty, and a damaged or unreadable file is
  // reported by the first query, not here. Nothing is created here. Without a location the
  // table lives in memory only. `time`'s wall clock stamps when a phone was last seen.
  explicit PairedDeviceRegistry(std::optional<std::filesystem::path> storageFileURL = std::nullopt,
                                std::shared_ptr<TimeSource> time = TimeSource::system());

  PairedDeviceRegistry(const PairedDeviceRegistry&) = delete;
  PairedDeviceRegistry& operator=(const PairedDeviceRegistry&) = delete;

  // Records the phone as active (replacing any earlier record of it) and returns the relay
  // secret the record holds: the one given, else one some record already holds (active phones
  // first, newest pairing first, then revoked ones likewise), else a fresh 32-byte secret.
  // Throws QuillaneCryptoError::peerFingerprintMismatch when the identity's fingerprint does not
  // match its keys; throws StateFileError when the file is damaged or unreadable and
  // std::system_error when it cannot be locked or written, in which case nothing is recorded.
  std::string registerPairedDevice(const PeerPublicIdentity& identity,
                                   std::optional<std::string> relayChannelId = std::nullopt,
                                   std::optional<std::string> relayChannelSecretHex = std::nullopt);

  // The identity of an active paired phone. Throws SecurityPolicyError::deviceNotPaired or
  // deviceRevoked. Like every query below, throws StateFileError while the file is damaged or
  // unreadable.
  PeerPublicIdentity verifyActiveDevice(const std::string& deviceId);

  // Marks the phone revoked as of `now` and records "DEVICE_REVOCATION" when a logger is given
  // (after every lock is released). Throws SecurityPolicyError::deviceNotPaired, StateFileError
  // or std::system_error when the file cannot be locked, read or written, in which case nothing
  // is revoked and nothing audited. Sessions are ended by the caller.
  void revokeDevice(const std::string& deviceId, SanitizedAuditLogger* auditLogger, Date now);

  // Every record, revoked ones too, earliest pairing first.
  std::vector<DeviceRecord> listDevices();

  // The number of records that are not revoked.
  std::size_t activePairedDeviceCount();

  // The channel of the newest-paired active phone that has both a channel id and a secret.
  std::optional<RelayCredentials> activeRelayCredentials();

  HostRelayChannelProvider hostRelayChannelProvider() const;
  void setHostRelayChannelProvider(HostRelayChannelProvider provider);

  const std::optional<std::filesystem::path>& storageFileURL() const { return storageFileURL_; }

  // How many queries and changes were refused so far because the file was damaged or
  // unreadable; a caller that keeps the last count tells whether any were refused since.
  std::uint64_t refusalsForFileTrouble() const;

 private:
  using Table = std::map<std::string, DeviceRecord>;

  // Replaces the table with the file's content (none for a missing file); a damaged or
  // unreadable file is kept in `fileProblem_`, and then thrown.
  void reloadLocked();
  // Replaces the table with `contents` when they decode, else records the damage; absent
  // contents (a missing file) leave the table empty.
  void replaceTableLocked(const std::optional<std::string>& contents);
  // Reloads, then throws the file's problem if it has one.
  void reloadOrThrowLocked();
  // Counts the refusal and throws the file's problem, if it has one.
  void throwFileProblemLocked();
  // Applies `change` to the table as the file holds it now and writes the result, all under the
  // lock file when there is a file. On any failure the table is left as it was and the error
  // is thrown.
  template <class Change>
  auto updateLocked(Change&& change);

  mutable std::mutex lock_;
  Table devices_;
  const std::optional<std::filesystem::path> storageFileURL_;
  const std::shared_ptr<TimeSource> time_;
  // Reads the file only when it changed since the table was last read from it.
  std::optional<ChangedFileReader> storageFileReader_;
  std::optional<StateFile> stateFile_;
  // Why the file as last looked at cannot be used; cleared once it reads well or is missing.
  std::optional<StateFileError> fileProblem_;
  // True while `devices_` holds exactly what the file held when last read or written.
  bool tableMirrorsFile_ = false;
  std::uint64_t refusalsForFileTrouble_ = 0;
  HostRelayChannelProvider hostRelayChannelProvider_;
};

}  // namespace quillane
