#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/peer_public_identity.h"
#include "shared/records/protocol_constants.h"
#include "shared/records/remote_application_payload.h"
#include "shared/text/date.h"

namespace quillane {

// One end-to-end encrypted session between this computer and one paired phone, created once
// per successful handshake. It seals outgoing application messages into signed envelopes, opens
// incoming envelopes after a fixed order of checks (expiry, session and sender, direction, clock
// skew, signature, replay window, cipher), and says whether it has expired.
//
// The same code runs on both peers: every choice of direction, key and transcript order follows
// from whether the local identity has a client role. Each direction has its own key, derived
// from the ephemeral X25519 agreement and bound to the handshake transcript.
//
// Shared by reference between the session table and the stream senders; safe to use from
// several threads at once. The lock guards only the expiry date, the counters and the replay
// window, and is never held during key agreement, hashing, JSON coding, encryption or signing.
class E2EESessionContext {
 public:
  static constexpr std::size_t replayWindowWords = 4;
  static constexpr std::uint64_t replayWindowSize = 256;
  // The highest sequence number a context ever seals.
  static constexpr std::uint64_t maxOutboundSequence = UINT64_MAX - 1;

  // Checks that the remote identity's fingerprint matches its keys (`peerFingerprintMismatch`),
  // reads the peer's ephemeral key (`invalidBase64KeyMaterial`), agrees the shared secret (a
  // failure passes through as CryptoPrimitiveFailure), computes the transcript hash and, when an
  // expected hash is given and not empty, compares it (`transcriptHashMismatch`); then derives the
  // two direction keys. The nonces are used as texts, never decoded.
  //
  // `initialOutboundSequenceForTesting` starts the outbound counter elsewhere than 0, so that
  // tests can reach the end of the sequence space; production callers leave it out.
  E2EESessionContext(std::string sessionId, DeviceKeyPairMaterial localIdentity,
                     PeerPublicIdentity remoteIdentity,
                     const X25519PrivateKey& localEphemeralPrivateKey,
                     std::string_view remoteEphemeralPublicKeyBase64,
                     std::string_view clientNonceBase64, std::string_view hostNonceBase64,
                     std::optional<std::string> expectedTranscriptHashHex, Date issuedAt,
                     Date expiresAt, std::uint64_t initialOutboundSequenceForTesting = 0);
  ~E2EESessionContext();

  E2EESessionContext(const E2EESessionContext&) = delete;
  E2EESessionContext& operator=(const E2EESessionContext&) = delete;

  const std::string& sessionId() const { return sessionId_; }
  const DeviceKeyPairMaterial& localIdentity() const { return localIdentity_; }
  const PeerPublicIdentity& remoteIdentity() const { return remoteIdentity_; }
  const std::string& transcriptHashHex() const { return transcriptHashHex_; }
  Date issuedAt() const { return issuedAt_; }
  Date expiresAt() const;

  // True when `date` is at or after the expiry (or is not a number).
  bool isExpired(Date date) const;
  // Ends the session at once: every later seal and open fails with `sessionExpired`.
  void forceExpireNow();

  // Seals `payload` as the next envelope of this side. Throws `sessionExpired` (also for a `now`
  // that has no millisecond form) and `sequenceCounterExhausted` without using a sequence
  // number; a failure of coding, cipher or signing passes through and the number stays used.
  EncryptedSessionEnvelope sealPayload(const RemoteApplicationPayload& payload,
                                       std::string_view channelId, Date now);

  // Opens an envelope of the peer. The first failing check decides the error: `sessionExpired`,
  // `senderIdentityMismatch`, `directionMismatch`, `timestampSkewExceeded` (also for a timestamp
  // that is not a number or has no millisecond form), `invalidBase64KeyMaterial`,
  // `signatureVerificationFailed`, `replayAttackDetected`, `aeadAuthenticationFailed`; none of
  // them records the sequence number. A plaintext that is not a payload is a DecodingError, and
  // its number stays recorded.
  RemoteApplicationPayload openEnvelope(const EncryptedSessionEnvelope& envelope, Date now);
  // The same for an envelope that is spent after: once it is opened, its ciphertext's text goes
  // back to the shared pool of large texts.
  RemoteApplicationPayload openEnvelope(EncryptedSessionEnvelope&& envelope, Date now);

  // Whether the envelope carries a valid signature of the Ed25519 key in
  // `signingPublicKeyBase64` over what its sender signs (its authenticated data, nonce,
  // ciphertext and tag), with its timestamp within the clock skew of `now`. Nothing else is
  // checked and nothing is opened: for an envelope whose session is gone, it tells whether the
  // phone it names sent it.
  static bool isSignedBy(const EncryptedSessionEnvelope& envelope,
                         std::string_view signingPublicKeyBase64, Date now);

 private:
  struct SignedBytes;
  // The signed bytes of an envelope whose timestamp is within the skew of `now`; throws
  // `timestampSkewExceeded` or `invalidBase64KeyMaterial`.
  static SignedBytes signedBytesOf(const EncryptedSessionEnvelope& envelope, Date now);
  MessageDirection outboundDirection() const;
  MessageDirection inboundDirection() const;
  const std::array<std::uint8_t, 32>& keyFor(MessageDirection direction) const;
  static std::array<std::uint8_t, 12> buildDeterministicNonce(MessageDirection direction,
                                                              std::uint64_t sequence);
  // Both called with `lock_` held.
  bool replayWindowRejects(std::uint64_t sequence) const;
  void markReplayWindowAccepted(std::uint64_t sequence);

  const std::string sessionId_;
  const DeviceKeyPairMaterial localIdentity_;
  const PeerPublicIdentity remoteIdentity_;
  std::string transcriptHashHex_;
  const Date issuedAt_;
  std::array<std::uint8_t, 32> clientToHostKey_{};
  std::array<std::uint8_t, 32> hostToClientKey_{};
  // The peer's signing key, read once; absent when its text is not a valid key, which then
  // refuses every open.
  std::optional<Ed25519PublicKey> remoteSigningKey_;

  mutable std::mutex lock_;
  Date expiresAt_;
  std::uint64_t outboundSequence_ = 0;
  std::uint64_t lastAcceptedInboundSequence_ = 0;
  std::array<std::uint64_t, replayWindowWords> inboundReplayBitmap_{};
};

}  // namespace quillane
