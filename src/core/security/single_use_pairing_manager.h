#pragma once

// Short-lived, single-use pairing challenges and the redemption of a phone's pairing request
// against them.
//
// A challenge is a token id plus an 8-character one-time code (XXXX-XXXX) that the owner reads
// off this computer or passes on in a pairing link. The phone proves that it knows the code
// with an HMAC keyed by a key derived from the code, signs its request with its Ed25519
// identity, and receives the host's public identity, a relay channel id and the channel secret
// wrapped for it, authenticated by a host HMAC under the same pairing key and signed by the
// host. Only the hex of the derived key is ever kept, never the code.
//
// Every process holds its own manager over the same file ("pending-pairings.json"): the
// one-shot `pair-init` command creates a challenge and the daemon redeems it. Each operation
// takes the manager's lock, then the exclusive lock file beside the store, reads the file
// again, merges what this process knows, and writes the result back before letting go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/json/json_coding.h"
#include "shared/records/pairing_records.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class DeviceKeyPairMaterial;
class PairedDeviceRegistry;
class SanitizedAuditLogger;
class SlidingWindowRateLimiter;
class StoreFileUpdate;
class UnprovenRefusalAudit;

class SingleUsePairingManager {
 public:
  // One challenge as the store file keeps it.
  struct StoredChallenge {
    // "pair-" followed by a lower-case random UUID.
    std::string tokenId;
    // The 32-byte pairing key as 64 lower-case hex digits; empty once the challenge is used up.
    std::string pairingKeyHex;
    Date createdAt;
    Date expiresAt;
    // The single use is spent: a success, expiry found at redemption, or too many wrong codes.
    bool consumed = false;
    // Wrong codes and bad signatures so far.
    std::int64_t failedAttempts = 0;

    bool operator==(const StoredChallenge&) const = default;

    void encodeMembers(JsonObjectWriter& out) const;
    static StoredChallenge decodeMembers(const JsonObjectReader& in);
  };

  // How long a resend of a request that is still being answered waits for that answer.
  static constexpr std::chrono::milliseconds kDefaultResendWait = std::chrono::seconds(10);

  // Empty tables, then one read of the file. Without a file the tables live in memory only
  // and no file lock is taken.
  SingleUsePairingManager(std::int64_t maxFailedAttempts,
                          std::optional<std::filesystem::path> storageFileURL,
                          std::chrono::milliseconds resendWait = kDefaultResendWait);
  ~SingleUsePairingManager();

  SingleUsePairingManager(const SingleUsePairingManager&) = delete;
  SingleUsePairingManager& operator=(const SingleUsePairingManager&) = delete;

  // Creates a challenge living `ttlSeconds` clamped to 5...180 s and stores it. Throws
  // std::system_error when the store cannot be locked, read or written (the challenge is then
  // not kept: a code the redeeming process could not find is never shown), RandomSourceFailure
  // when the system random source fails, and std::invalid_argument for a `now` that is not
  // finite.
  PairingChallengeDisplay initiateLocalOwnerPairing(const PeerPublicIdentity& hostIdentity,
                                                    double ttlSeconds,
                                                    const std::string& loopbackEndpoint, Date now);

  // Redeems a phone's request and answers with the signed response. Throws the rate limiter's
  // refusal, SecurityPolicyError or QuillaneCryptoError for a refused request (each audited
  // "PAIRING"), the registry's or a crypto operation's error, and std::system_error when the
  // store cannot be locked, read or written at the moment the challenge is spent (the
  // challenge is then spent in this process and the phone unanswered). A byte-identical resend
  // of a successful request within 120 s gets the same response again.
  //
  // With `unprovenRefusals`, the refusals that anyone may repeat without end (a fingerprint
  // mismatch, the clock skew, an unknown token, a spent or locked-out challenge) go there instead
  // of straight to `auditLogger`, and are written one by one only within its allowance, unless
  // the request is signed by the active paired phone it names (looked at only within the clock
  // skew, so an old request of a phone replayed proves nothing). The refusals on a live
  // challenge (expired, wrong code, wrong signature), which each challenge allows only a few
  // times, the successes and the answered resends always get their lines.
  PairingResponsePayload redeemPairingRequest(const PairingRequestPayload& request,
                                              const DeviceKeyPairMaterial& hostIdentity,
                                              PairedDeviceRegistry& deviceRegistry,
                                              SlidingWindowRateLimiter& rateLimiter,
                                              SanitizedAuditLogger& auditLogger, Date now,
                                              UnprovenRefusalAudit* unprovenRefusals = nullptr);

  // The bytes the phone signs for its request and the host signs for its response. Throw
  // QuillaneCryptoError::pairingAuthenticationFailed when the timestamp has no millisecond form
  // (not finite, or outside the signed 64-bit range).
  static Bytes canonicalBytesForPairingRequest(std::string_view tokenId,
                                               std::string_view pairingAuthHMACBase64,
                                               const PeerPublicIdentity& clientIdentity,
                                               Date timestamp);
  static Bytes canonicalBytesForPairingResponse(std::string_view tokenId,
                                                std::string_view clientDeviceId,
                                                const PeerPublicIdentity& hostIdentity,
                                                std::string_view relayChannelId,
                                                std::string_view encryptedRelaySecretBase64,
                                                std::string_view hostPairingHMACBase64,
                                                Date timestamp);

  // The shared relay channel every phone is paired onto while no channel is known:
  // "ql-chan-" and the first 8 characters of the host device id in lower case.
  static std::string defaultSharedChannelId(std::string_view hostDeviceId);

  std::int64_t maxFailedAttempts() const { return maxFailedAttempts_; }
  const std::optional<std::filesystem::path>& storageFileURL() const { return storageFileURL_; }

  // The challenge as this process last saw it (no file read), or absent.
  std::optional<StoredChallenge> storedChallenge(const std::string& tokenId) const;

 private:
  // The answer to one successful redemption, kept 120 s for resends; memory only.
  struct RedeemedPairing {
    std::string requestKey;
    Date keepUntil;
    // Set once the answer is complete or has failed.
    bool ready = false;
    std::optional<PairingResponsePayload> response;
  };

  using Challenges = std::map<std::string, StoredChallenge>;

  static std::string generateHighEntropyPairingCode();
  static std::string requestKey(const PairingRequestPayload& request);
  static Bytes dataFromHex(std::string_view hex);

  // Takes the lock file beside the store (absent without a store). Throws std::system_error.
  std::unique_ptr<StoreFileUpdate> acquireFileLock() const;
  // Merges the file's contents into `challenges_`; answers whether memory knew something the
  // file lacked. Absent or undecodable contents leave the table as it is.
  bool loadFromDiskLocked(const std::optional<std::string>& contents);
  // Drops expired resend answers and challenges an hour past expiry; answers whether a
  // challenge was removed.
  bool pruneLocked(Date now);
  // Writes `challenges_` to the store. Throws std::system_error.
  void persistLocked(const StoreFileUpdate* file) const;

  const std::int64_t maxFailedAttempts_;
  const std::optional<std::filesystem::path> storageFileURL_;
  const std::chrono::milliseconds resendWait_;

  mutable std::mutex lock_;
  // Signalled whenever a redeemed entry becomes ready.
  std::condition_variable redeemedReady_;
  Challenges challenges_;
  std::map<std::string, std::shared_ptr<RedeemedPairing>> redeemed_;
};

}  // namespace quillane
