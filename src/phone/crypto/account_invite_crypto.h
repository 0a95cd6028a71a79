#pragma once

// Admitting a new device into an account through a device that already belongs to it. The
// joining device (the requester) may commit to its X25519 key and nonce in advance; both
// devices show the same six-digit code over both keys and nonces for their holders to compare;
// the admitting device (the approver) seals the invite for the requester under a key only the
// two key holders can derive, bound to a request id, and the requester opens it.
//
// The daemon itself never calls these; they serve the phone app, which builds the same module.
// Every failure is a QuillaneCryptoError: bad lengths and unusable keys are
// `invalidBase64KeyMaterial`, anything wrong while opening is `aeadAuthenticationFailed`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/domain_labels.h"
#include "shared/text/bytes.h"

namespace quillane {

class AccountInviteCrypto {
 public:
  AccountInviteCrypto() = delete;

  // Raw X25519 public key and derived key.
  static constexpr std::size_t keyLength = 32;
  // Requester and approver nonces.
  static constexpr std::size_t nonceLength = 16;
  static constexpr std::size_t aeadNonceLength = 12;
  static constexpr std::size_t aeadTagLength = 16;
  static constexpr std::string_view sasDomainPrefix = domain_labels::inviteSasPrefix;
  static constexpr std::string_view hkdfSalt = domain_labels::inviteKeySalt;

  // 16 fresh random bytes. Throws RandomSourceFailure when the random source fails.
  static Bytes generateNonce();

  // SHA-256 over the requester's 32-byte key and 16-byte nonce.
  static Bytes computeCommitment(ByteView requesterPublicKey, ByteView requesterNonce);
  // False for a commitment that is not 32 bytes or inputs of the wrong lengths; otherwise a
  // constant-time comparison with the recomputed commitment.
  static bool verifyCommitment(ByteView expectedCommitment, ByteView requesterPublicKey,
                               ByteView requesterNonce) noexcept;

  // Six decimal digits, leading zeros kept, over both keys and both nonces.
  static std::string computeSixDigitCode(ByteView requesterPublicKey, ByteView requesterNonce,
                                         ByteView approverPublicKey, ByteView approverNonce);
  // "123456" becomes "123 456"; a text of any other number of characters is returned unchanged.
  static std::string formatCodeForDisplay(std::string_view code);

  // The 32-byte invite key. Each side passes its own private key and the other's raw public
  // key, and both pass the four transcript values in requester-then-approver order.
  static Bytes deriveInviteKey(const X25519PrivateKey& myPrivateKey, ByteView peerPublicKeyRaw,
                               ByteView requesterPublicKey, ByteView requesterNonce,
                               ByteView approverPublicKey, ByteView approverNonce);

  // The approver's sealed invite: nonce (12) | ciphertext | tag (16), with the request id as
  // associated data. A given `fixedNonce` (12 bytes) makes the output reproducible.
  static Bytes sealInvite(ByteView plaintext, const X25519PrivateKey& approverPrivateKey,
                          ByteView requesterPublicKey, ByteView requesterNonce,
                          ByteView approverNonce, std::string_view requestId,
                          std::optional<ByteView> fixedNonce = std::nullopt);

  // The requester opens the sealed invite and gets the plaintext back.
  static Bytes openInvite(ByteView sealedCombined, const X25519PrivateKey& requesterPrivateKey,
                          ByteView requesterNonce, ByteView approverPublicKey,
                          ByteView approverNonce, std::string_view requestId);

 private:
  static Bytes buildTranscriptInfo(ByteView requesterPublicKey, ByteView requesterNonce,
                                   ByteView approverPublicKey, ByteView approverNonce);
};

}  // namespace quillane
