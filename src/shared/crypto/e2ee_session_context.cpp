#include "shared/crypto/e2ee_session_context.h"

#include <openssl/crypto.h>

#include <cmath>
#include <span>
#include <utility>

#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/text/large_buffer_pool.h"

namespace quillane {
namespace {

// What one side contributes to the transcript and the key derivation.
struct SessionSide {
  std::string_view deviceId;
  std::string_view signingKeyText;
  std::string_view ephemeralKeyText;
  std::string_view fingerprint;
};

std::array<std::uint8_t, 32> deriveDirectionKey(ByteView sharedSecret, std::string_view salt,
                                                std::string_view label, std::string_view infoTail) {
  std::string info;
  info.reserve(label.size() + infoTail.size());
  info.append(label).append(infoTail);
  Bytes derived = hkdfSha256(sharedSecret, asBytes(salt), asBytes(info), 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(derived.begin(), derived.end(), key.begin());
  OPENSSL_cleanse(derived.data(), derived.size());
  return key;
}

}  // namespace

E2EESessionContext::E2EESessionContext(
    std::string sessionId, DeviceKeyPairMaterial localIdentity, PeerPublicIdentity remoteIdentity,
    const X25519PrivateKey& localEphemeralPrivateKey,
    std::string_view remoteEphemeralPublicKeyBase64, std::string_view clientNonceBase64,
    std::string_view hostNonceBase64, std::optional<std::string> expectedTranscriptHashHex,
    Date issuedAt, Date expiresAt, std::uint64_t initialOutboundSequenceForTesting)
    : sessionId_(std::move(sessionId)),
      localIdentity_(std::move(localIdentity)),
      remoteIdentity_(std::move(remoteIdentity)),
      issuedAt_(issuedAt),
      expiresAt_(expiresAt),
      outboundSequence_(initialOutboundSequenceForTesting) {
  // The peer's keys must still be the ones its fingerprint was pinned to.
  const std::string recomputedFingerprint = CryptoUtilities::computeIdentityFingerprint(
      remoteIdentity_.signingPublicKeyBase64, remoteIdentity_.agreementPublicKeyBase64);
  if (!CryptoUtilities::constantTimeEqual(recomputedFingerprint,
                                          remoteIdentity_.keyFingerprintSHA256)) {
    throw QuillaneCryptoError::peerFingerprintMismatch();
  }

  auto remoteEphemeralRaw = base64Decode(remoteEphemeralPublicKeyBase64);
  auto remoteEphemeral =
      remoteEphemeralRaw ? X25519PublicKey::fromRaw(*remoteEphemeralRaw) : std::nullopt;
  if (!remoteEphemeral) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  Bytes sharedSecret = localEphemeralPrivateKey.sharedSecret(*remoteEphemeral);

  const std::string localEphemeralText = base64Encode(localEphemeralPrivateKey.publicKey().raw());
  const PeerPublicIdentity localPublic = localIdentity_.publicIdentity();
  const SessionSide local{localIdentity_.deviceId(), localPublic.signingPublicKeyBase64,
                          localEphemeralText, localPublic.keyFingerprintSHA256};
  const SessionSide remote{remoteIdentity_.deviceId, remoteIdentity_.signingPublicKeyBase64,
                           remoteEphemeralPublicKeyBase64, remoteIdentity_.keyFingerprintSHA256};
  const bool localIsClient = isClientRole(localIdentity_.role());
  const SessionSide& client = localIsClient ? local : remote;
  const SessionSide& host = localIsClient ? remote : local;

  transcriptHashHex_ = CryptoUtilities::computeSessionTranscriptHash(
      sessionId_, client.deviceId, host.deviceId, client.signingKeyText, host.signingKeyText,
      client.ephemeralKeyText, host.ephemeralKeyText, clientNonceBase64, hostNonceBase64);
  if (expectedTranscriptHashHex && !expectedTranscriptHashHex->empty() &&
      !CryptoUtilities::constantTimeEqual(*expectedTranscriptHashHex, transcriptHashHex_)) {
    OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size());
    throw QuillaneCryptoError::transcriptHashMismatch();
  }

  std::string salt(domain_labels::sessionSalt);
  salt.append(sessionId_).append("|");
  salt.append(clientNonceBase64).append("|");
  salt.append(hostNonceBase64).append("|");
  salt.append(transcriptHashHex_);
  std::string infoTail;
  infoTail.append(client.fingerprint).append("|");
  infoTail.append(host.fingerprint).append("|");
  infoTail.append(transcriptHashHex_);
  clientToHostKey_ =
      deriveDirectionKey(sharedSecret, salt, domain_labels::clientToHostKey, infoTail);
  hostToClientKey_ =
      deriveDirectionKey(sharedSecret, salt, domain_labels::hostToClientKey, infoTail);
  OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size());

  if (auto raw = base64Decode(remoteIdentity_.signingPublicKeyBase64)) {
    remoteSigningKey_ = Ed25519PublicKey::fromRaw(*raw);
  }
}

E2EESessionContext::~E2EESessionContext() {
  OPENSSL_cleanse(clientToHostKey_.data(), clientToHostKey_.size());
  OPENSSL_cleanse(hostToClientKey_.data(), hostToClientKey_.size());
}

Date E2EESessionContext::expiresAt() const {
  std::lock_guard guard(lock_);
  return expiresAt_;
}

bool E2EESessionContext::isExpired(Date date) const {
  std::lock_guard guard(lock_);
  return !(date < expiresAt_);
}

void E2EESessionContext::forceExpireNow() {
  std::lock_guard guard(lock_);
  expiresAt_ = Date::fromSecondsSince1970(0);
}

MessageDirection E2EESessionContext::outboundDirection() const {
  return isClientRole(localIdentity_.role()) ? MessageDirection::clientToHost
                                             : MessageDirection::hostToClient;
}

MessageDirection E2EESessionContext::inboundDirection() const {
  return isClientRole(localIdentity_.role()) ? MessageDirection::hostToClient
                                             : MessageDirection::clientToHost;
}

const std::array<std::uint8_t, 32>& E2EESessionContext::keyFor(MessageDirection direction) const {
  return direction == MessageDirection::clientToHost ? clientToHostKey_ : hostToClientKey_;
}

std::array<std::uint8_t, 12> E2EESessionContext::buildDeterministicNonce(MessageDirection direction,
                                                                         std::uint64_t sequence) {
  std::array<std::uint8_t, 12> nonce{noncePrefixByte(direction), 'Q', 'L', 2};
  for (int i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  }
  return nonce;
}

EncryptedSessionEnvelope E2EESessionContext::sealPayload(const RemoteApplicationPayload& payload,
                                                         std::string_view channelId, Date now) {
  EncryptedSessionEnvelope envelope;
  envelope.sessionId = sessionId_;
  envelope.channelId = std::string(channelId);
  envelope.senderDeviceId = localIdentity_.deviceId();
  envelope.direction = outboundDirection();
  // The envelope carries `now` as a whole number of milliseconds. A date without that form
  // lies outside any session's life.
  auto millis = roundedMilliseconds(now);
  if (millis) envelope.timestamp = Date::fromMillisecondsSince1970(static_cast<double>(*millis));
  const bool representable = millis && roundedMilliseconds(envelope.timestamp);
  {
    std::lock_guard guard(lock_);
    if (!(now < expiresAt_) || !representable) throw QuillaneCryptoError::sessionExpired();
    if (outboundSequence_ >= maxOutboundSequence) {
      throw QuillaneCryptoError::sequenceCounterExhausted();
    }
    envelope.sequenceNumber = ++outboundSequence_;
  }
  auto associatedData = envelope.authenticatedAdditionalData();

  const auto nonce = buildDeterministicNonce(envelope.direction, envelope.sequenceNumber);
  // The payload's text, the signed bytes and the ciphertext's text are the large buffers of a
  // large message; the first two go back to their pools once the envelope is made.
  std::string plaintext = encodeJsonText(payload, DateForm::wireMillis);

  // The signed bytes are laid out once, and the cipher writes its output straight into them.
  const std::size_t aadSize = associatedData->size();
  const std::size_t cipherStart = aadSize + nonce.size();
  Bytes signedBytes = sharedLargeBytesPool().take(cipherStart + plaintext.size() + 16);
  signedBytes.assign(associatedData->begin(), associatedData->end());
  signedBytes.resize(cipherStart + plaintext.size() + 16);
  std::copy(nonce.begin(), nonce.end(), signedBytes.begin() + static_cast<std::ptrdiff_t>(aadSize));
  const std::span<std::uint8_t> ciphertext(signedBytes.data() + cipherStart, plaintext.size());
  const auto tag = chaChaPolySealInto(keyFor(envelope.direction), nonce, asBytes(plaintext),
                                      ByteView(signedBytes.data(), aadSize), ciphertext);
  std::copy(tag.begin(), tag.end(),
            signedBytes.begin() + static_cast<std::ptrdiff_t>(cipherStart + plaintext.size()));

  envelope.nonceBase64 = base64Encode(nonce);
  envelope.ciphertextBase64 = sharedLargeTextPool().take(4 * ((ciphertext.size() + 2) / 3));
  base64EncodeTo(ciphertext, envelope.ciphertextBase64);
  envelope.tagBase64 = base64Encode(tag);
  envelope.signatureBase64 = localIdentity_.sign(signedBytes);
  sharedLargeTextPool().giveBack(std::move(plaintext));
  sharedLargeBytesPool().giveBack(std::move(signedBytes));
  return envelope;
}

RemoteApplicationPayload E2EESessionContext::openEnvelope(EncryptedSessionEnvelope&& envelope,
                                                          Date now) {
  RemoteApplicationPayload payload = openEnvelope(std::as_const(envelope), now);
  sharedLargeTextPool().giveBack(std::move(envelope.ciphertextBase64));
  return payload;
}

// What an envelope's sender signed, as it arrived: its authenticated data, then its nonce,
// ciphertext and tag decoded behind it (so the ciphertext is not copied again), in a buffer of
// the shared pool.
struct E2EESessionContext::SignedBytes {
  Bytes bytes;
  std::size_t aadSize = 0;
  std::size_t nonceEnd = 0;
  std::size_t cipherEnd = 0;

  ByteView aad() const { return ByteView(bytes).subspan(0, aadSize); }
  ByteView nonce() const { return ByteView(bytes).subspan(aadSize, nonceEnd - aadSize); }
  ByteView ciphertext() const { return ByteView(bytes).subspan(nonceEnd, cipherEnd - nonceEnd); }
  ByteView tag() const { return ByteView(bytes).subspan(cipherEnd); }
};

E2EESessionContext::SignedBytes E2EESessionContext::signedBytesOf(
    const EncryptedSessionEnvelope& envelope, Date now) {
  // A timestamp that is not a number, or lies beyond the millisecond range, never passes.
  const double skew = std::fabs(envelope.timestamp - now);
  if (!(skew <= QuillaneRemoteConstants::maxClockSkewSeconds)) {
    throw QuillaneCryptoError::timestampSkewExceeded(skew);
  }
  auto associatedData = envelope.authenticatedAdditionalData();
  if (!associatedData) throw QuillaneCryptoError::timestampSkewExceeded(skew);

  SignedBytes signedBytes;
  signedBytes.aadSize = associatedData->size();
  signedBytes.bytes = sharedLargeBytesPool().take(
      signedBytes.aadSize + 3 *
                                (envelope.nonceBase64.size() + envelope.ciphertextBase64.size() +
                                 envelope.tagBase64.size()) /
                                4);
  Bytes& bytes = signedBytes.bytes;
  bytes.assign(associatedData->begin(), associatedData->end());
  const bool decoded = base64DecodeAppend(envelope.nonceBase64, bytes);
  signedBytes.nonceEnd = bytes.size();
  const bool cipherDecoded = decoded && base64DecodeAppend(envelope.ciphertextBase64, bytes);
  signedBytes.cipherEnd = bytes.size();
  if (!cipherDecoded || !base64DecodeAppend(envelope.tagBase64, bytes)) {
    sharedLargeBytesPool().giveBack(std::move(bytes));
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  return signedBytes;
}

bool E2EESessionContext::isSignedBy(const EncryptedSessionEnvelope& envelope,
                                    std::string_view signingPublicKeyBase64, Date now) {
  auto keyBytes = base64Decode(signingPublicKeyBase64);
  auto key = keyBytes ? Ed25519PublicKey::fromRaw(*keyBytes) : std::nullopt;
  auto signature = key ? base64Decode(envelope.signatureBase64) : std::nullopt;
  if (!signature) return false;
  SignedBytes signedBytes;
  try {
    signedBytes = signedBytesOf(envelope, now);
  } catch (const QuillaneCryptoError&) {
    return false;
  }
  const bool signedByKey = key->isValidSignature(*signature, signedBytes.bytes);
  sharedLargeBytesPool().giveBack(std::move(signedBytes.bytes));
  return signedByKey;
}

RemoteApplicationPayload E2EESessionContext::openEnvelope(const EncryptedSessionEnvelope& envelope,
                                                          Date now) {
  if (isExpired(now)) throw QuillaneCryptoError::sessionExpired();
  if (envelope.sessionId != sessionId_ || envelope.senderDeviceId != remoteIdentity_.deviceId) {
    throw QuillaneCryptoError::senderIdentityMismatch();
  }
  if (envelope.direction != inboundDirection()) throw QuillaneCryptoError::directionMismatch();

  const std::uint64_t sequence = envelope.sequenceNumber;
  {
    // A number already accepted (or too old) is refused before any costly check: a copy of one
    // of the phone's envelopes, replayed by anyone who saw it, costs a bit test and no signature
    // check. The window is only read here; it records a number once the envelope has proved
    // itself below, so nothing unproven moves it.
    std::lock_guard guard(lock_);
    if (sequence == 0 || replayWindowRejects(sequence)) {
      throw QuillaneCryptoError::replayAttackDetected(sequence, lastAcceptedInboundSequence_);
    }
  }

  SignedBytes signedBytes = signedBytesOf(envelope, now);
  const ByteView aad = signedBytes.aad();
  const ByteView nonce = signedBytes.nonce();
  const ByteView ciphertext = signedBytes.ciphertext();
  const ByteView tag = signedBytes.tag();

  auto signature = remoteSigningKey_ ? base64Decode(envelope.signatureBase64) : std::nullopt;
  if (!signature) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  if (!remoteSigningKey_->isValidSignature(*signature, signedBytes.bytes)) {
    throw QuillaneCryptoError::signatureVerificationFailed();
  }

  // The signature is checked: the ciphertext is opened where it lies.
  const std::span<std::uint8_t> plaintext(signedBytes.bytes.data() + signedBytes.nonceEnd,
                                          ciphertext.size());
  if (!chaChaPolyOpenInto(keyFor(envelope.direction), nonce, ciphertext, tag, aad, plaintext)) {
    throw QuillaneCryptoError::aeadAuthenticationFailed();
  }

  {
    // Tested again where the number is recorded, so that of two concurrent opens of one
    // envelope only one succeeds.
    std::lock_guard guard(lock_);
    if (replayWindowRejects(sequence)) {
      throw QuillaneCryptoError::replayAttackDetected(sequence, lastAcceptedInboundSequence_);
    }
    markReplayWindowAccepted(sequence);
  }
  auto payload = decodeJsonText<RemoteApplicationPayload>(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()),
      DateForm::wireMillis);
  sharedLargeBytesPool().giveBack(std::move(signedBytes.bytes));
  return payload;
}

bool E2EESessionContext::replayWindowRejects(std::uint64_t sequence) const {
  const std::uint64_t last = lastAcceptedInboundSequence_;
  if (sequence > last) return false;
  const std::uint64_t offset = last - sequence;
  if (offset >= replayWindowSize) return true;
  return (inboundReplayBitmap_[offset / 64] >> (offset % 64)) & 1;
}

void E2EESessionContext::markReplayWindowAccepted(std::uint64_t sequence) {
  const std::uint64_t last = lastAcceptedInboundSequence_;
  if (sequence <= last) {
    const std::uint64_t offset = last - sequence;
    inboundReplayBitmap_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    return;
  }
  const std::uint64_t advance = sequence - last;
  std::array<std::uint64_t, replayWindowWords> moved{};
  if (last != 0 && advance < replayWindowSize) {
    // Every flag moves from offset d to offset d + advance; those past the window drop out.
    const std::size_t wordShift = advance / 64;
    const unsigned bitShift = advance % 64;
    for (std::size_t i = wordShift; i < replayWindowWords; ++i) {
      moved[i] = inboundReplayBitmap_[i - wordShift] << bitShift;
      if (bitShift != 0 && i > wordShift) {
        moved[i] |= inboundReplayBitmap_[i - wordShift - 1] >> (64 - bitShift);
      }
    }
  }
  inboundReplayBitmap_ = moved;
  inboundReplayBitmap_[0] |= 1;
  lastAcceptedInboundSequence_ = sequence;
}

}  // namespace quillane
