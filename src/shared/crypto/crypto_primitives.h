#pragma once

// Thin wrappers over OpenSSL for the primitives the protocol is built on: SHA-256,
// HMAC-SHA256, HKDF-SHA256, ChaCha20-Poly1305 (12-byte nonce, 16-byte tag), Ed25519 and X25519
// with raw 32-byte keys. Failures of the library are thrown as CryptoPrimitiveFailure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "shared/text/bytes.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quillane {

class CryptoPrimitiveFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// SHA-256 over data that arrives in parts, without holding it.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(ByteView data);
  // The digest of everything given so far; the hasher is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Sha256Digest hmacSha256(ByteView key, ByteView message);
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// Constant-time comparison of equal-length buffers; false at once when the lengths differ.
bool constantTimeEqualBytes(ByteView a, ByteView b);

struct ChaChaPolySealed {
  Bytes ciphertext;  // as long as the plaintext
  std::array<std::uint8_t, 16> tag{};
};

// Seals with a 12-byte nonce. Throws CryptoPrimitiveFailure when the nonce is not 12 bytes.
ChaChaPolySealed chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// The same, writing the ciphertext into `ciphertext` (exactly as long as the plaintext, not
// overlapping it or the other inputs) and returning the tag.
std::array<std::uint8_t, 16> chaChaPolySealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                                ByteView aad, std::span<std::uint8_t> ciphertext);
// Opens; absent when the tag does not verify (or the key or nonce has the wrong size).
std::optional<Bytes> chaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                    ByteView aad);
// The same, writing the plaintext into `plaintext` (exactly as long as the ciphertext): either
// apart from every input or the ciphertext's own bytes, opened in place. False when the tag
// does not verify; `plaintext` then holds no usable bytes.
bool chaChaPolyOpenInto(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                        ByteView aad, std::span<std::uint8_t> plaintext);

class Ed25519PublicKey {
 public:
  // Absent unless `raw` is a valid 32-byte Ed25519 public key.
  static std::optional<Ed25519PublicKey> fromRaw(ByteView raw);
  // By value, so a key made on the fly cannot leave a dangling reference.
  std::array<std::uint8_t, 32> raw() const { return raw_; }
  bool isValidSignature(ByteView signature, ByteView message) const;

 private:
  std::array<std::uint8_t, 32> raw_{};
  std::shared_ptr<evp_pkey_st> key_;  // loaded once; shared by copies
};

class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // Absent unless `raw` holds 32 bytes.
  static std::optional<Ed25519PrivateKey> fromRaw(ByteView raw);
  // By value, so a key made on the fly cannot leave a dangling reference.
  std::array<std::uint8_t, 32> raw() const { return raw_; }
  Ed25519PublicKey publicKey() const;
  // 64-byte signature.
  Bytes sign(ByteView message) const;

 private:
  std::array<std::uint8_t, 32> raw_{};
  std::shared_ptr<evp_pkey_st> key_;  // loaded once; shared by copies
};

class X25519PublicKey {
 public:
  static std::optional<X25519PublicKey> fromRaw(ByteView raw);
  // By value, so a key made on the fly cannot leave a dangling reference.
  std::array<std::uint8_t, 32> raw() const { return raw_; }

 private:
  std::array<std::uint8_t, 32> raw_{};
};

class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  static std::optional<X25519PrivateKey> fromRaw(ByteView raw);
  // By value, so a key made on the fly cannot leave a dangling reference.
  std::array<std::uint8_t, 32> raw() const { return raw_; }
  X25519PublicKey publicKey() const;
  // The 32-byte shared secret. Throws CryptoPrimitiveFailure when the agreement fails (an
  // all-zero result from a low-order peer key, say).
  Bytes sharedSecret(const X25519PublicKey& peer) const;

 private:
  std::array<std::uint8_t, 32> raw_{};
};

}  // namespace quillane
