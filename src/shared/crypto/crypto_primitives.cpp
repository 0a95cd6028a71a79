#include "shared/crypto/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "shared/crypto/secure_random.h"

namespace quillane {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void fail(const char* what) { throw CryptoPrimitiveFailure(what); }

std::array<std::uint8_t, 32> toArray32(ByteView raw) {
  std::array<std::uint8_t, 32> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

Pkey rawPrivate(int type, const std::array<std::uint8_t, 32>& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) fail("could not load a private key");
  return key;
}

Pkey rawPublic(int type, ByteView raw) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

std::array<std::uint8_t, 32> publicOf(int type, const std::array<std::uint8_t, 32>& privateRaw) {
  Pkey key = rawPrivate(type, privateRaw);
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != 32) {
    fail("could not derive a public key");
  }
  return out;
}

std::array<std::uint8_t, 32> randomPrivate() {
  Bytes random = secureRandomBytes(32);
  auto out = toArray32(random);
  OPENSSL_cleanse(random.data(), random.size());
  return out;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  return digest;
}

struct Sha256Hasher::State {
  MdCtx context;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(ByteView data) {
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
    fail("SHA-256 failed");
  }
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1) {
    fail("SHA-256 failed");
  }
  return digest;
}

Sha256Digest hmacSha256(ByteView key, ByteView message) {
  Sha256Digest mac{};
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            message.data(), message.size(), mac.data(), &length)) {
    fail("HMAC-SHA256 failed");
  }
  return mac;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(length);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), inputKeyMaterial.data(),
                                 static_cast<int>(inputKeyMaterial.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    fail("HKDF-SHA256 failed");
  }
  return out;
}

bool constantTimeEqualBytes(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ChaChaPolySealed chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  ChaChaPolySealed sealed;
  sealed.ciphertext.resize(plaintext.size());
  sealed.tag = chaChaPolySealInto(key, nonce, plaintext, aad, sealed.ciphertext);
  return sealed;
}

std::array<std::uint8_t, 16> chaChaPolySealInto(ByteView key, ByteView nonce, ByteView plaintext,
                                                ByteView aad, std::span<std::uint8_t> ciphertext) {
  if (key.size() != 32 || nonce.size() != 12)
    fail("ChaCha20-Poly1305 needs a 32-byte key and a 12-byte nonce");
  if (ciphertext.size() != plaintext.size()) fail("ChaCha20-Poly1305 output has the wrong size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, 16> tag{};
  int length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &length, plaintext.data(),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + ciphertext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
    fail("ChaCha20-Poly1305 seal failed");
  }
  return tag;
}

std::optional<Bytes> chaChaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                    ByteView aad) {
  Bytes plaintext(ciphertext.size());
  if (!chaChaPolyOpenInto(key, nonce, ciphertext, tag, aad, plaintext)) return std::nullopt;
  return plaintext;
}

bool chaChaPolyOpenInto(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                        ByteView aad, std::span<std::uint8_t> plaintext) {
  if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16) return false;
  if (plaintext.size() != ciphertext.size()) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, 16> tagCopy{};
  std::copy(tag.begin(), tag.end(), tagCopy.begin());
  int length = 0;
  return ctx &&
         EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                           static_cast<int>(aad.size())) == 1) &&
         (ciphertext.empty() ||
          EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                            static_cast<int>(ciphertext.size())) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tagCopy.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + plaintext.size(), &length) == 1;
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  Pkey loaded = rawPublic(EVP_PKEY_ED25519, raw);
  if (!loaded) return std::nullopt;
  Ed25519PublicKey key;
  key.raw_ = toArray32(raw);
  key.key_ = std::shared_ptr<EVP_PKEY>(loaded.release(), EVP_PKEY_free);
  return key;
}

bool Ed25519PublicKey::isValidSignature(ByteView signature, ByteView message) const {
  if (signature.size() != 64 || !key_) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  auto random = randomPrivate();
  auto key = *fromRaw(random);
  OPENSSL_cleanse(random.data(), random.size());
  return key;
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  Ed25519PrivateKey key;
  key.raw_ = toArray32(raw);
  key.key_ =
      std::shared_ptr<EVP_PKEY>(rawPrivate(EVP_PKEY_ED25519, key.raw_).release(), EVP_PKEY_free);
  return key;
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != 32) {
    fail("could not derive a public key");
  }
  return *Ed25519PublicKey::fromRaw(raw);
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != 64) {
    fail("Ed25519 signing failed");
  }
  return signature;
}

std::optional<X25519PublicKey> X25519PublicKey::fromRaw(ByteView raw) {
  if (raw.size() != 32 || !rawPublic(EVP_PKEY_X25519, raw)) return std::nullopt;
  X25519PublicKey key;
  key.raw_ = toArray32(raw);
  return key;
}

X25519PrivateKey X25519PrivateKey::generate() {
  X25519PrivateKey key;
  key.raw_ = randomPrivate();
  return key;
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  X25519PrivateKey key;
  key.raw_ = toArray32(raw);
  return key;
}

X25519PublicKey X25519PrivateKey::publicKey() const {
  return *X25519PublicKey::fromRaw(publicOf(EVP_PKEY_X25519, raw_));
}

Bytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
  Pkey self = rawPrivate(EVP_PKEY_X25519, raw_);
  Pkey other = rawPublic(EVP_PKEY_X25519, peer.raw());
  PkeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  Bytes secret(32);
  std::size_t length = secret.size();
  if (!other || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32) {
    fail("X25519 key agreement failed");
  }
  return secret;
}

}  // namespace quillane
