#include "core/coordinator/encrypted_session_table.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "core/security/paired_phone_list_unavailable_error.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/uuid.h"

namespace quillane {

namespace {

constexpr std::string_view kReplayedHelloReason =
    "this session hello was already used; start a new session";
constexpr std::string_view kUnsignableLifetimeReason =
    "the session lifetime has no millisecond form to sign";

// A hello stays remembered for twice the skew limit past its timestamp, so that a hello which
// could still pass the skew check is never forgotten, even when callers' clocks differ a little.
constexpr double kAcceptedHelloMemorySeconds =
    2 * EncryptedSessionTable::kHandshakeClockSkewSeconds;

void appendText(Bytes& out, std::string_view text) {
  auto view = asBytes(text);
  out.insert(out.end(), view.begin(), view.end());
}

}  // namespace

EncryptedSessionTable::EncryptedSessionTable(
    DeviceKeyPairMaterial hostIdentity, std::shared_ptr<PairedDeviceRegistry> registry,
    std::shared_ptr<SlidingWindowRateLimiter> handshakeLimiter)
    : hostIdentity_(std::move(hostIdentity)),
      registry_(std::move(registry)),
      handshakeLimiter_(std::move(handshakeLimiter)) {}

std::optional<Bytes> EncryptedSessionTable::canonicalBytesForSessionHello(
    std::string_view clientDeviceId, std::string_view ephemeralClientAgreementPubBase64,
    std::string_view clientNonceBase64, Date timestamp) {
  auto millis = roundedMilliseconds(timestamp);
  if (!millis) return std::nullopt;
  Bytes out;
  appendText(out, domain_labels::handshakeHello);
  for (std::string_view field :
       {clientDeviceId, std::string_view("|"), ephemeralClientAgreementPubBase64,
        std::string_view("|"), clientNonceBase64, std::string_view("|")}) {
    appendText(out, field);
  }
  appendText(out, std::to_string(*millis));
  return out;
}

std::optional<Bytes> EncryptedSessionTable::canonicalBytesForSessionAccept(
    std::string_view sessionId, std::string_view hostDeviceId, std::string_view clientDeviceId,
    std::string_view ephemeralHostAgreementPubBase64, std::string_view hostNonceBase64,
    std::string_view transcriptHashHex, Date issuedAt, Date expiresAt) {
  auto issuedMillis = roundedMilliseconds(issuedAt);
  auto expiresMillis = roundedMilliseconds(expiresAt);
  if (!issuedMillis || !expiresMillis) return std::nullopt;
  Bytes out;
  appendText(out, domain_labels::handshakeAccept);
  appendText(out, sessionId);
  for (std::string_view field : {hostDeviceId, clientDeviceId, ephemeralHostAgreementPubBase64,
                                 hostNonceBase64, transcriptHashHex}) {
    appendText(out, "|");
    appendText(out, field);
  }
  for (std::int64_t millis : {*issuedMillis, *expiresMillis}) {
    appendText(out, "|");
    appendText(out, std::to_string(millis));
  }
  return out;
}

EncryptedSessionTable::AdmittedSession EncryptedSessionTable::admit(
    const SessionHandshakeHello& hello, double sessionTTLSeconds, Date now) {
  // The limit is charged to the phone only once the hello is shown to be its own: a sender
  // that cannot sign as the phone spends none of the phone's handshakes, and costs at most one
  // signature check.
  const PeerPublicIdentity phone = [&] {
    try {
      return registry_->verifyActiveDevice(hello.clientDeviceId);
    } catch (const StateFileError&) {
      // The owner's console names the file; the phone hears only that it may try again.
      throw PairedPhoneListUnavailableError(PairedPhoneListUnavailableError::Case::unreadable);
    }
  }();

  const double skew = std::fabs(hello.timestamp - now);
  if (!(skew <= kHandshakeClockSkewSeconds)) {
    throw QuillaneCryptoError::timestampSkewExceeded(skew);
  }

  // Within the skew limit the timestamp always has a millisecond form.
  auto helloBytes =
      canonicalBytesForSessionHello(hello.clientDeviceId, hello.ephemeralClientAgreementPubBase64,
                                    hello.clientNonceBase64, hello.timestamp);
  if (!helloBytes) throw QuillaneCryptoError::signatureVerificationFailed();
  CryptoUtilities::verifyEd25519Signature(phone.signingPublicKeyBase64, *helloBytes,
                                          hello.signatureBase64);

  const std::string helloDigest = CryptoUtilities::sha256Hex(*helloBytes);
  {
    std::lock_guard guard(lock_);
    if (helloAlreadyAcceptedLocked(helloDigest)) {
      throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kReplayedHelloReason));
    }
  }
  // A replayed hello is refused above without a charge: whoever captured it is not the phone.
  handshakeLimiter_->checkAndRecord("handshake:" + phone.deviceId, now);

  X25519PrivateKey hostEphemeralKey = X25519PrivateKey::generate();
  const std::string hostEphemeralPublicKeyBase64 =
      base64Encode(ByteView(hostEphemeralKey.publicKey().raw()));
  const std::string hostNonceBase64 = CryptoUtilities::randomNonceBase64(16);
  const std::string sessionId = "sess-" + Uuid::random().lowerText();
  const Date issuedAt = now;
  const Date expiresAt = now + sessionTTLSeconds;

  auto session = std::make_shared<E2EESessionContext>(
      sessionId, hostIdentity_, phone, hostEphemeralKey, hello.ephemeralClientAgreementPubBase64,
      hello.clientNonceBase64, hostNonceBase64, std::nullopt, issuedAt, expiresAt);

  // The accept is signed before the table changes, so a failure here leaves every session of
  // the phone in place.
  auto acceptBytes = canonicalBytesForSessionAccept(
      sessionId, hostIdentity_.deviceId(), phone.deviceId, hostEphemeralPublicKeyBase64,
      hostNonceBase64, session->transcriptHashHex(), issuedAt, expiresAt);
  if (!acceptBytes) {
    throw SecurityPolicyError::commandForbiddenBySecurityRule(
        std::string(kUnsignableLifetimeReason));
  }
  std::string signatureBase64 = hostIdentity_.sign(*acceptBytes);

  std::vector<std::string> endedSessionIds;
  {
    std::lock_guard guard(lock_);
    // Checked again under the lock: of two identical hellos racing here, one wins.
    if (helloAlreadyAcceptedLocked(helloDigest)) {
      throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kReplayedHelloReason));
    }
    for (const auto& [id, existing] : sessions_) {
      if (existing->isExpired(now) || existing->remoteIdentity().deviceId == phone.deviceId) {
        endedSessionIds.push_back(id);
      }
    }
    endSessionsLocked(endedSessionIds);
    sessions_.emplace(sessionId, session);
    rememberAcceptedHelloLocked(helloDigest, hello.timestamp, now);
  }

  return AdmittedSession{
      .accept =
          SessionHandshakeAccept{
              .sessionId = sessionId,
              .hostDeviceId = hostIdentity_.deviceId(),
              .ephemeralHostAgreementPubBase64 = hostEphemeralPublicKeyBase64,
              .hostNonceBase64 = hostNonceBase64,
              .transcriptHashHex = session->transcriptHashHex(),
              .issuedAt = issuedAt,
              .expiresAt = expiresAt,
              .signatureBase64 = std::move(signatureBase64),
          },
      .phoneDeviceId = phone.deviceId,
      .endedSessionIds = std::move(endedSessionIds),
  };
}

bool EncryptedSessionTable::helloAlreadyAcceptedLocked(const std::string& helloDigest) const {
  return acceptedHellos_.contains(helloDigest);
}

void EncryptedSessionTable::rememberAcceptedHelloLocked(const std::string& helloDigest,
                                                        Date helloTimestamp, Date now) {
  std::erase_if(acceptedHellos_, [now](const auto& entry) {
    return now - entry.second > kAcceptedHelloMemorySeconds;
  });
  acceptedHellos_.emplace(helloDigest, helloTimestamp);
}

void EncryptedSessionTable::endSessionsLocked(const std::vector<std::string>& sessionIds) {
  for (const auto& id : sessionIds) {
    auto found = sessions_.find(id);
    if (found == sessions_.end()) continue;
    found->second->forceExpireNow();
    sessions_.erase(found);
  }
}

std::vector<std::string> EncryptedSessionTable::sessionIdsOfDevice(
    const std::string& deviceId) const {
  return idsOfDevice(deviceId, std::nullopt);
}

void EncryptedSessionTable::endSessions(const std::vector<std::string>& sessionIds) {
  std::lock_guard guard(lock_);
  endSessionsLocked(sessionIds);
}

std::shared_ptr<E2EESessionContext> EncryptedSessionTable::find(
    const std::string& sessionId) const {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(sessionId);
  return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<E2EESessionContext> EncryptedSessionTable::liveSession(const std::string& sessionId,
                                                                       Date now) const {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end() || found->second->isExpired(now)) return nullptr;
  return found->second;
}

std::size_t EncryptedSessionTable::activeSessionCount(Date now) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(),
                    [now](const auto& entry) { return !entry.second->isExpired(now); }));
}

std::vector<std::string> EncryptedSessionTable::activeSessionIdsForDevice(
    const std::string& deviceId, Date now) const {
  return idsOfDevice(deviceId, now);
}

std::vector<std::string> EncryptedSessionTable::idsOfDevice(const std::string& deviceId,
                                                            std::optional<Date> liveAt) const {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, session] : sessions_) {
      if (session->remoteIdentity().deviceId == deviceId &&
          !(liveAt && session->isExpired(*liveAt))) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t EncryptedSessionTable::storedSessionCount() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

std::vector<std::string> EncryptedSessionTable::deviceIdsWithSessions() const {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, session] : sessions_) ids.push_back(session->remoteIdentity().deviceId);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace quillane
