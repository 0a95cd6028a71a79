#include "phone/crypto/account_invite_crypto.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "shared/crypto/quillane_crypto_error.h"
#include "shared/crypto/secure_random.h"

namespace quillane {
namespace {

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// Positions of the user-perceived characters (grapheme clusters) of a text, the end included.
std::vector<int32_t> characterBoundaries(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::vector<int32_t> boundaries;
  if (U_FAILURE(status) || !iterator) return boundaries;
  iterator->setText(text);
  for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    boundaries.push_back(at);
  }
  return boundaries;
}

}  // namespace

Bytes AccountInviteCrypto::generateNonce() { return secureRandomBytes(nonceLength); }

Bytes AccountInviteCrypto::computeCommitment(ByteView requesterPublicKey, ByteView requesterNonce) {
  if (requesterPublicKey.size() != keyLength || requesterNonce.size() != nonceLength) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  Bytes input;
  append(input, requesterPublicKey);
  append(input, requesterNonce);
  Sha256Digest digest = sha256(input);
  return Bytes(digest.begin(), digest.end());
}

bool AccountInviteCrypto::verifyCommitment(ByteView expectedCommitment, ByteView requesterPublicKey,
                                           ByteView requesterNonce) noexcept {
  if (expectedCommitment.size() != 32) return false;
  try {
    Bytes actual = computeCommitment(requesterPublicKey, requesterNonce);
    return constantTimeEqualBytes(actual, expectedCommitment);
  } catch (...) {
    return false;
  }
}

Bytes AccountInviteCrypto::buildTranscriptInfo(ByteView requesterPublicKey, ByteView requesterNonce,
                                               ByteView approverPublicKey, ByteView approverNonce) {
  if (requesterPublicKey.size() != keyLength || requesterNonce.size() != nonceLength ||
      approverPublicKey.size() != keyLength || approverNonce.size() != nonceLength) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  Bytes info;
  info.reserve(2 * (keyLength + nonceLength));
  append(info, requesterPublicKey);
  append(info, requesterNonce);
  append(info, approverPublicKey);
  append(info, approverNonce);
  return info;
}

std::string AccountInviteCrypto::computeSixDigitCode(ByteView requesterPublicKey,
                                                     ByteView requesterNonce,
                                                     ByteView approverPublicKey,
                                                     ByteView approverNonce) {
  Bytes input = toBytes(sasDomainPrefix);
  append(input,
         buildTranscriptInfo(requesterPublicKey, requesterNonce, approverPublicKey, approverNonce));
  Sha256Digest digest = sha256(input);
  std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                        (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000u));
  return text;
}

std::string AccountInviteCrypto::formatCodeForDisplay(std::string_view code) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  std::vector<int32_t> boundaries = characterBoundaries(text);
  // Six characters have seven boundaries: the start, five inner ones and the end.
  if (boundaries.size() != 7) return std::string(code);
  std::string first, last;
  icu::UnicodeString(text, 0, boundaries[3]).toUTF8String(first);
  icu::UnicodeString(text, boundaries[3]).toUTF8String(last);
  return first + " " + last;
}

Bytes AccountInviteCrypto::deriveInviteKey(const X25519PrivateKey& myPrivateKey,
                                           ByteView peerPublicKeyRaw, ByteView requesterPublicKey,
                                           ByteView requesterNonce, ByteView approverPublicKey,
                                           ByteView approverNonce) {
  if (peerPublicKeyRaw.size() != keyLength) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  Bytes info =
      buildTranscriptInfo(requesterPublicKey, requesterNonce, approverPublicKey, approverNonce);
  auto peer = X25519PublicKey::fromRaw(peerPublicKeyRaw);
  if (!peer) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  Bytes shared;
  try {
    shared = myPrivateKey.sharedSecret(*peer);
  } catch (const CryptoPrimitiveFailure&) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  return hkdfSha256(shared, asBytes(hkdfSalt), info, keyLength);
}

Bytes AccountInviteCrypto::sealInvite(ByteView plaintext,
                                      const X25519PrivateKey& approverPrivateKey,
                                      ByteView requesterPublicKey, ByteView requesterNonce,
                                      ByteView approverNonce, std::string_view requestId,
                                      std::optional<ByteView> fixedNonce) {
  if (requestId.empty()) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  const auto approverPublicKey = approverPrivateKey.publicKey().raw();
  if (requesterPublicKey.size() != keyLength) {
    throw QuillaneCryptoError::invalidBase64KeyMaterial();
  }
  Bytes key = deriveInviteKey(approverPrivateKey, requesterPublicKey, requesterPublicKey,
                              requesterNonce, approverPublicKey, approverNonce);
  Bytes nonce;
  if (fixedNonce) {
    if (fixedNonce->size() != aeadNonceLength) {
      throw QuillaneCryptoError::invalidBase64KeyMaterial();
    }
    nonce.assign(fixedNonce->begin(), fixedNonce->end());
  } else {
    nonce = secureRandomBytes(aeadNonceLength);
  }
  ChaChaPolySealed sealed = chaChaPolySeal(key, nonce, plaintext, asBytes(requestId));
  Bytes combined = std::move(nonce);
  append(combined, sealed.ciphertext);
  append(combined, sealed.tag);
  return combined;
}

Bytes AccountInviteCrypto::openInvite(ByteView sealedCombined,
                                      const X25519PrivateKey& requesterPrivateKey,
                                      ByteView requesterNonce, ByteView approverPublicKey,
                                      ByteView approverNonce, std::string_view requestId) {
  if (requestId.empty() || sealedCombined.size() < aeadNonceLength + aeadTagLength) {
    throw QuillaneCryptoError::aeadAuthenticationFailed();
  }
  const auto requesterPublicKey = requesterPrivateKey.publicKey().raw();
  if (approverPublicKey.size() != keyLength) throw QuillaneCryptoError::invalidBase64KeyMaterial();
  Bytes key = deriveInviteKey(requesterPrivateKey, approverPublicKey, requesterPublicKey,
                              requesterNonce, approverPublicKey, approverNonce);
  auto opened =
      chaChaPolyOpen(key, sealedCombined.first(aeadNonceLength),
                     sealedCombined.subspan(
                         aeadNonceLength, sealedCombined.size() - aeadNonceLength - aeadTagLength),
                     sealedCombined.last(aeadTagLength), asBytes(requestId));
  if (!opened) throw QuillaneCryptoError::aeadAuthenticationFailed();
  return std::move(*opened);
}

}  // namespace quillane
