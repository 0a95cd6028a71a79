#include "core/security/single_use_pairing_manager.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/security/store_file_update.h"
#include "core/security/unproven_refusal_audit.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/crypto/secure_random.h"
#include "shared/records/protocol_constants.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {
namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(kCodeAlphabet.size() == 32, "256 must be a multiple of the alphabet size");

constexpr double kMinTTLSeconds = 5;
constexpr double kMaxTTLSeconds = 180;
// Expired challenges stay findable this long, so late attempts read "expired" or "used".
constexpr double kExpiredRetentionSeconds = 3600;
// How long a successful answer is kept for a byte-identical resend.
constexpr double kResendWindowSeconds = 120;

std::int64_t millisecondsOrRefuse(Date date) {
  auto millis = roundedMilliseconds(date);
  if (!millis) throw QuillaneCryptoError::pairingAuthenticationFailed();
  return *millis;
}

// The skew in whole seconds for the audit summary ("150s"); a skew no 64-bit integer holds is
// said so instead.
std::string wholeSecondsText(double seconds) {
  double whole = std::trunc(seconds);
  if (!std::isfinite(whole) || whole >= 9223372036854775808.0) return "out of range";
  return std::to_string(static_cast<std::int64_t>(whole)) + "s";
}

// Whether the request is signed by the active paired phone whose id it names, with the key the
// registry holds for it. Any trouble (an unknown or revoked id, a registry that cannot be read, a
// signature that does not verify) proves nothing.
bool signedByPairedPhone(const PairingRequestPayload& request, PairedDeviceRegistry& registry) {
  try {
    const PeerPublicIdentity paired = registry.verifyActiveDevice(request.clientIdentity.deviceId);
    CryptoUtilities::verifyEd25519Signature(
        paired.signingPublicKeyBase64,
        SingleUsePairingManager::canonicalBytesForPairingRequest(
            request.tokenId, request.pairingAuthHMACBase64, request.clientIdentity,
            request.timestamp),
        request.clientSignatureBase64);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- StoredChallenge -------------------------------------------------------------------------

void SingleUsePairingManager::StoredChallenge::encodeMembers(JsonObjectWriter& out) const {
  out.required("tokenId", tokenId);
  out.required("pairingKeyHex", pairingKeyHex);
  out.required("createdAt", createdAt);
  out.required("expiresAt", expiresAt);
  out.required("consumed", consumed);
  out.required("failedAttempts", failedAttempts);
}

SingleUsePairingManager::StoredChallenge SingleUsePairingManager::StoredChallenge::decodeMembers(
    const JsonObjectReader& in) {
  return {
      in.required<std::string>("tokenId"), in.required<std::string>("pairingKeyHex"),
      in.required<Date>("createdAt"),      in.required<Date>("expiresAt"),
      in.required<bool>("consumed"),       in.required<std::int64_t>("failedAttempts"),
  };
}

// ---- construction and store ------------------------------------------------------------------

SingleUsePairingManager::SingleUsePairingManager(
    std::int64_t maxFailedAttempts, std::optional<std::filesystem::path> storageFileURL,
    std::chrono::milliseconds resendWait)
    : maxFailedAttempts_(maxFailedAttempts),
      storageFileURL_(std::move(storageFileURL)),
      resendWait_(resendWait) {
  if (!storageFileURL_) return;
  try {
    loadFromDiskLocked(readFileIfExists(*storageFileURL_));
  } catch (const std::system_error&) {
    // An unreadable file starts the manager empty; every operation reads it again.
  }
}

SingleUsePairingManager::~SingleUsePairingManager() = default;

std::unique_ptr<StoreFileUpdate> SingleUsePairingManager::acquireFileLock() const {
  if (!storageFileURL_) return nullptr;
  return std::make_unique<StoreFileUpdate>(*storageFileURL_);
}

bool SingleUsePairingManager::loadFromDiskLocked(const std::optional<std::string>& contents) {
  if (!contents) return false;
  Challenges fromFile;
  try {
    fromFile = decodeJsonText<Challenges>(*contents, DateForm::storeSeconds);
  } catch (const DecodingError&) {
    return false;  // the table in memory stays in force and the next write replaces the file
  }
  // Another process may have rewritten the file from an older state: a spent challenge or a
  // higher failure count known here wins.
  bool memoryKnewMore = false;
  for (auto& [tokenId, challenge] : fromFile) {
    auto known = challenges_.find(tokenId);
    if (known == challenges_.end()) continue;
    if (known->second.consumed && !challenge.consumed) {
      challenge.consumed = true;
      challenge.pairingKeyHex.clear();
      memoryKnewMore = true;
    }
    if (known->second.failedAttempts > challenge.failedAttempts) {
      challenge.failedAttempts = known->second.failedAttempts;
      memoryKnewMore = true;
    }
  }
  challenges_ = std::move(fromFile);
  return memoryKnewMore;
}

bool SingleUsePairingManager::pruneLocked(Date now) {
  std::erase_if(redeemed_, [now](const auto& entry) { return !(entry.second->keepUntil > now); });
  const Date cutoff = now - kExpiredRetentionSeconds;
  return std::erase_if(challenges_,
                       [cutoff](const auto& entry) { return entry.second.expiresAt < cutoff; }) > 0;
}

void SingleUsePairingManager::persistLocked(const StoreFileUpdate* file) const {
  if (file) file->commit(encodeJsonText(challenges_, DateForm::storeSeconds));
}

std::optional<SingleUsePairingManager::StoredChallenge> SingleUsePairingManager::storedChallenge(
    const std::string& tokenId) const {
  std::lock_guard guard(lock_);
  auto found = challenges_.find(tokenId);
  if (found == challenges_.end()) return std::nullopt;
  return found->second;
}

// ---- helpers ---------------------------------------------------------------------------------

std::string SingleUsePairingManager::generateHighEntropyPairingCode() {
  const Bytes random = secureRandomBytes(8);  // throws rather than hand out unfilled bytes
  std::string code;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 4) code += '-';
    code += kCodeAlphabet[random[i] % kCodeAlphabet.size()];
  }
  return code;
}

std::string SingleUsePairingManager::requestKey(const PairingRequestPayload& request) {
  // Sorted member names (the JSON objects keep their keys ordered) and the exact bit pattern of
  // the timestamp: a resend is recognised only when it is the very same request.
  std::string text = encodeJsonText(request, DateForm::wireMillis);
  text += '|';
  text += request.clientSignatureBase64;
  text += '|';
  text += std::to_string(std::bit_cast<std::uint64_t>(request.timestamp.secondsSince1970()));
  return CryptoUtilities::sha256Hex(std::string_view(text));
}

Bytes SingleUsePairingManager::dataFromHex(std::string_view hex) {
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (error == std::errc() && end == hex.data() + i + 2) bytes.push_back(byte);
  }
  return bytes;
}

std::string SingleUsePairingManager::defaultSharedChannelId(std::string_view hostDeviceId) {
  // Eight user-perceived characters, as the phone counts them.
  return "ql-chan-" + lowercasedText(firstGraphemeClusters(hostDeviceId, 8));
}

Bytes SingleUsePairingManager::canonicalBytesForPairingRequest(
    std::string_view tokenId, std::string_view pairingAuthHMACBase64,
    const PeerPublicIdentity& clientIdentity, Date timestamp) {
  // The phone signs these very bytes; one definition serves both sides.
  return CryptoUtilities::canonicalPairingRequestBytes(tokenId, pairingAuthHMACBase64,
                                                       clientIdentity, timestamp);
}

Bytes SingleUsePairingManager::canonicalBytesForPairingResponse(
    std::string_view tokenId, std::string_view clientDeviceId,
    const PeerPublicIdentity& hostIdentity, std::string_view relayChannelId,
    std::string_view encryptedRelaySecretBase64, std::string_view hostPairingHMACBase64,
    Date timestamp) {
  const std::int64_t millis = millisecondsOrRefuse(timestamp);
  std::string text(domain_labels::pairingResponse);
  for (std::string_view field :
       {tokenId, clientDeviceId, std::string_view(hostIdentity.deviceId),
        std::string_view(hostIdentity.signingPublicKeyBase64),
        std::string_view(hostIdentity.agreementPublicKeyBase64),
        std::string_view(hostIdentity.keyFingerprintSHA256), relayChannelId,
        encryptedRelaySecretBase64, hostPairingHMACBase64}) {
    text += field;
    text += '|';
  }
  text += std::to_string(millis);
  return toBytes(text);
}

// ---- operations ------------------------------------------------------------------------------

PairingChallengeDisplay SingleUsePairingManager::initiateLocalOwnerPairing(
    const PeerPublicIdentity& hostIdentity, double ttlSeconds, const std::string& loopbackEndpoint,
    Date now) {
  // The store writes dates as JSON numbers; a date that is no number would spoil the whole
  // file for every process.
  if (!std::isfinite(now.secondsSince1970())) {
    throw std::invalid_argument("a pairing challenge needs a finite creation date");
  }
  // A TTL that is not a number gets the shortest life.
  const double ttl = std::isnan(ttlSeconds)
                         ? kMinTTLSeconds
                         : std::clamp(ttlSeconds, kMinTTLSeconds, kMaxTTLSeconds);
  const std::string tokenId = "pair-" + Uuid::random().lowerText();
  const std::string code = generateHighEntropyPairingCode();
  const StoredChallenge challenge{
      .tokenId = tokenId,
      .pairingKeyHex = hexEncode(CryptoUtilities::derivePairingKeyData(tokenId, code)),
      .createdAt = now,
      .expiresAt = now + ttl,
      .consumed = false,
      .failedAttempts = 0,
  };

  {
    std::lock_guard guard(lock_);
    auto file = acquireFileLock();
    if (file) loadFromDiskLocked(file->contents());
    pruneLocked(now);
    challenges_.insert_or_assign(tokenId, challenge);
    try {
      persistLocked(file.get());
    } catch (...) {
      challenges_.erase(tokenId);
      throw;
    }
  }

  return PairingChallengeDisplay{
      .tokenId = tokenId,
      .oneTimeCode = code,
      .hostIdentity = hostIdentity,
      .expiresAt = challenge.expiresAt,
      .loopbackEndpoint = loopbackEndpoint,
  };
}

PairingResponsePayload SingleUsePairingManager::redeemPairingRequest(
    const PairingRequestPayload& request, const DeviceKeyPairMaterial& hostIdentity,
    PairedDeviceRegistry& deviceRegistry, SlidingWindowRateLimiter& rateLimiter,
    SanitizedAuditLogger& auditLogger, Date now, UnprovenRefusalAudit* unprovenRefusals) {
  const PeerPublicIdentity& client = request.clientIdentity;
  const std::string& tokenId = request.tokenId;
  auto audit = [&](std::string_view outcome, const std::string& summary) {
    auditLogger.record("PAIRING", client.deviceId, outcome, summary, now);
  };
  // Every refusal is audited after both locks are released, then thrown.
  auto reject = [&](std::string_view outcome, const std::string& summary, const auto& error) {
    audit(outcome, summary);
    throw error;
  };
  // A refusal that anyone can have repeated without end (a made-up identity or token, a token
  // spent or locked out): its line is held to the allowance of unproven senders unless the
  // request is signed by the paired phone it names (`mayProve`: only once its timestamp passed
  // the skew check). The refusals on a live challenge (expired, wrong code, wrong signature)
  // come at most a few times per challenge and are always written.
  auto rejectUnproven = [&](std::string_view outcome, const std::string& summary, const auto& error,
                            bool mayProve = true) {
    if (unprovenRefusals && !(mayProve && signedByPairedPhone(request, deviceRegistry))) {
      unprovenRefusals->record("PAIRING", client.deviceId, outcome, summary, now);
      throw error;
    }
    reject(outcome, summary, error);
  };

  rateLimiter.checkAndRecord("pair:" + client.deviceId, now);

  const std::string fingerprint = CryptoUtilities::computeIdentityFingerprint(
      client.signingPublicKeyBase64, client.agreementPublicKeyBase64);
  if (!CryptoUtilities::constantTimeEqual(fingerprint, client.keyFingerprintSHA256)) {
    rejectUnproven("REJECTED_FINGERPRINT_MISMATCH",
                   "Client identity fingerprint mismatch during pairing",
                   QuillaneCryptoError::peerFingerprintMismatch(), false);
  }

  // A timestamp too far off, or one without a millisecond form (however it got here), goes no
  // further: every proof and signature below is formed over those milliseconds.
  double skew = std::fabs(request.timestamp - now);
  if (std::isnan(skew)) skew = std::numeric_limits<double>::infinity();
  if (!(skew <= QuillaneRemoteConstants::maxClockSkewSeconds) ||
      !roundedMilliseconds(request.timestamp) || !roundedMilliseconds(now)) {
    rejectUnproven("REJECTED_TIMESTAMP_SKEW",
                   "Pairing request timestamp skew exceeded (" + wholeSecondsText(skew) + ")",
                   QuillaneCryptoError::timestampSkewExceeded(skew), false);
  }

  const std::string key = requestKey(request);

  // ---- under the manager's lock and the file lock: decide ------------------------------------
  std::unique_lock guard(lock_);
  auto file = acquireFileLock();
  const bool merged = file ? loadFromDiskLocked(file->contents()) : false;
  if (pruneLocked(now) || merged) {
    try {
      persistLocked(file.get());
    } catch (const std::system_error&) {
      // Only housekeeping; a decision below that changes the store writes again.
    }
  }
  auto releaseLocks = [&] {
    file.reset();
    guard.unlock();
  };
  // Writes a refusal's change; the refusal stands even when the store cannot take it, and the
  // table here keeps the change for the next write.
  auto persistRefusal = [&] {
    try {
      persistLocked(file.get());
    } catch (const std::system_error&) {
    }
  };

  auto found = challenges_.find(tokenId);
  if (found == challenges_.end()) {
    releaseLocks();
    // The token is the sender's own text: quoted short (no token of ours is longer).
    rejectUnproven("REJECTED_UNKNOWN_TOKEN",
                   "Pairing rejected: unknown tokenId " + echoedSenderValue(tokenId),
                   SecurityPolicyError::plain(SecurityPolicyError::Case::pairingChallengeNotFound));
  }
  StoredChallenge& challenge = found->second;

  const std::string replayedSummary =
      "Single-use pairing token " + tokenId + " was already consumed";
  const auto replayed =
      SecurityPolicyError::plain(SecurityPolicyError::Case::pairingChallengeAlreadyUsed);
  if (challenge.consumed) {
    auto entry = redeemed_.find(tokenId);
    if (entry == redeemed_.end() || !(entry->second->keepUntil > now) ||
        !CryptoUtilities::constantTimeEqual(entry->second->requestKey, key)) {
      releaseLocks();
      rejectUnproven("REJECTED_REPLAYED_CODE", replayedSummary, replayed);
    }
    // A resend of the request that succeeded: wait for its answer outside the file lock.
    std::shared_ptr<RedeemedPairing> pending = entry->second;
    file.reset();
    redeemedReady_.wait_for(guard, resendWait_, [&] { return pending->ready; });
    std::optional<PairingResponsePayload> response = pending->response;
    guard.unlock();
    if (!response) rejectUnproven("REJECTED_REPLAYED_CODE", replayedSummary, replayed);
    audit("PAIRED_REPEAT_REQUEST",
          "Same pairing request for token " + tokenId + " received again; sent the same reply");
    return *response;
  }

  if (challenge.failedAttempts >= maxFailedAttempts_) {
    const std::int64_t failures = challenge.failedAttempts;
    releaseLocks();
    rejectUnproven(
        "REJECTED_LOCKED_OUT",
        "Pairing token " + tokenId + " locked out after " + std::to_string(failures) + " failures",
        SecurityPolicyError::plain(SecurityPolicyError::Case::pairingChallengeLockedOut));
  }

  if (now >= challenge.expiresAt) {
    challenge.consumed = true;
    challenge.pairingKeyHex.clear();
    persistRefusal();
    releaseLocks();
    reject("REJECTED_EXPIRED", "Pairing token " + tokenId + " expired",
           SecurityPolicyError::plain(SecurityPolicyError::Case::pairingChallengeExpired));
  }

  const Bytes pairingKey = dataFromHex(challenge.pairingKeyHex);
  if (pairingKey.empty() ||
      !CryptoUtilities::constantTimeEqual(
          CryptoUtilities::computeClientPairingHMAC(tokenId, pairingKey, client, request.timestamp),
          request.pairingAuthHMACBase64)) {
    challenge.failedAttempts += 1;
    if (challenge.failedAttempts >= maxFailedAttempts_) {
      challenge.consumed = true;
      challenge.pairingKeyHex.clear();
    }
    persistRefusal();
    releaseLocks();
    reject("REJECTED_BAD_CODE", "Pairing HMAC proof mismatch for token " + tokenId,
           SecurityPolicyError::plain(SecurityPolicyError::Case::pairingCodeInvalid));
  }

  try {
    CryptoUtilities::verifyEd25519Signature(
        client.signingPublicKeyBase64,
        canonicalBytesForPairingRequest(tokenId, request.pairingAuthHMACBase64, client,
                                        request.timestamp),
        request.clientSignatureBase64);
  } catch (const QuillaneCryptoError& error) {
    // A bad signature counts as a failure but never spends the challenge.
    challenge.failedAttempts += 1;
    persistRefusal();
    releaseLocks();
    reject("REJECTED_BAD_SIGNATURE", "Client Ed25519 signature verification failed during pairing",
           error);
  }

  // Success: the challenge is spent, and must be spent on disk before anything is answered.
  challenge.consumed = true;
  challenge.pairingKeyHex.clear();
  persistLocked(file.get());  // a failure leaves the challenge spent here and is thrown
  auto entry = std::make_shared<RedeemedPairing>();
  entry->requestKey = key;
  entry->keepUntil = now + kResendWindowSeconds;
  redeemed_.insert_or_assign(tokenId, entry);
  releaseLocks();

  // ---- outside both locks: register, wrap, prove, sign -----------------------------------------
  PairingResponsePayload response;
  try {
    std::string relayChannelId;
    std::optional<std::string> relaySecretHex;
    auto provider = deviceRegistry.hostRelayChannelProvider();
    if (auto channel = provider ? provider() : std::nullopt) {
      relayChannelId = channel->channelId;
      relaySecretHex = channel->secretHex;
    } else {
      relayChannelId = defaultSharedChannelId(hostIdentity.deviceId());
    }
    const std::string secretHex =
        deviceRegistry.registerPairedDevice(client, relayChannelId, relaySecretHex);
    const std::string wrappedSecret = CryptoUtilities::sealRelaySecretForPairing(
        secretHex, tokenId, pairingKey, hostIdentity.agreementPrivateKey(),
        client.agreementPublicKeyBase64);
    const PeerPublicIdentity hostPublic = hostIdentity.publicIdentity();
    const std::string hostHMAC = CryptoUtilities::computeHostPairingHMAC(
        tokenId, pairingKey, client.deviceId, hostPublic, relayChannelId, wrappedSecret, now);
    const std::string signature = hostIdentity.sign(canonicalBytesForPairingResponse(
        tokenId, client.deviceId, hostPublic, relayChannelId, wrappedSecret, hostHMAC, now));
    response = PairingResponsePayload{
        .accepted = true,
        .reason = std::nullopt,
        .hostIdentity = hostPublic,
        .relayChannelId = relayChannelId,
        .encryptedRelaySecretBase64 = wrappedSecret,
        .hostPairingHMACBase64 = hostHMAC,
        .timestamp = now,
        .hostSignatureBase64 = signature,
    };
  } catch (...) {
    // The challenge stays spent; a resend of this request is refused as replayed.
    {
      std::lock_guard again(lock_);
      entry->ready = true;
    }
    redeemedReady_.notify_all();
    throw;
  }

  audit("PAIRED_SUCCESS",
        "Paired device '" + client.deviceName + "' fingerprint=" + client.keyFingerprintSHA256);
  {
    std::lock_guard again(lock_);
    entry->response = response;
    entry->ready = true;
  }
  redeemedReady_.notify_all();
  return response;
}

}  // namespace quillane
