#include "shared/crypto/crypto_primitives.h"

#include <gtest/gtest.h>

namespace quillane {
namespace {

Bytes hex(std::string_view text) { return *hexDecode(text); }

TEST(CryptoPrimitives, KnownAnswers) {
  EXPECT_EQ(hexEncode(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same digest from parts, empty ones included.
  Sha256Hasher hasher;
  for (std::string_view part : {"a", "", "bc"}) hasher.update(asBytes(part));
  EXPECT_EQ(hexEncode(hasher.finish()), hexEncode(sha256(asBytes("abc"))));
  // HKDF-SHA256, RFC 5869 test case 1.
  auto okm = hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HMAC-SHA256, RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoPrimitives, Ed25519MatchesRfc8032AndRejectsTampering) {
  auto key = *Ed25519PrivateKey::fromRaw(
      hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hexEncode(key.publicKey().raw()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = key.sign({});
  EXPECT_EQ(hexEncode(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(key.publicKey().isValidSignature(signature, {}));
  signature[0] ^= 1;
  EXPECT_FALSE(key.publicKey().isValidSignature(signature, {}));
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(Bytes(31)));
}

TEST(CryptoPrimitives, X25519AgreesBothWays) {
  auto a = X25519PrivateKey::generate();
  auto b = X25519PrivateKey::generate();
  EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
  // A low-order point gives an all-zero secret, which the library refuses.
  EXPECT_THROW(a.sharedSecret(*X25519PublicKey::fromRaw(Bytes(32))), CryptoPrimitiveFailure);
}

TEST(CryptoPrimitives, ChaChaPolyOpensOnlyWhatItSealed) {
  Bytes key(32, 7), nonce(12, 1);
  auto sealed = chaChaPolySeal(key, nonce, asBytes("hello"), asBytes("aad"));
  EXPECT_EQ(sealed.ciphertext.size(), 5u);
  EXPECT_EQ(toString(*chaChaPolyOpen(key, nonce, sealed.ciphertext, sealed.tag, asBytes("aad"))),
            "hello");
  EXPECT_FALSE(chaChaPolyOpen(key, nonce, sealed.ciphertext, sealed.tag, asBytes("aae")));
  sealed.ciphertext[0] ^= 1;
  EXPECT_FALSE(chaChaPolyOpen(key, nonce, sealed.ciphertext, sealed.tag, asBytes("aad")));
  auto empty = chaChaPolySeal(key, nonce, {}, {});
  EXPECT_TRUE(chaChaPolyOpen(key, nonce, {}, empty.tag, {})->empty());
  EXPECT_FALSE(constantTimeEqualBytes(asBytes("ab"), asBytes("abc")));
  EXPECT_TRUE(constantTimeEqualBytes({}, {}));
}

// Opening in place, over the ciphertext's own bytes, as the session does with a large message:
// long enough for the cipher's many-block path, and refused when any byte was changed.
TEST(CryptoPrimitives, ChaChaPolyOpensInPlace) {
  Bytes key(32, 7), nonce(12, 1);
  Bytes message(300 * 1024 + 5);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31);
  const auto sealed = chaChaPolySeal(key, nonce, message, asBytes("aad"));
  Bytes buffer = sealed.ciphertext;
  ASSERT_TRUE(chaChaPolyOpenInto(key, nonce, buffer, sealed.tag, asBytes("aad"), buffer));
  EXPECT_EQ(buffer, message);

  Bytes tampered = sealed.ciphertext;
  tampered.back() ^= 1;
  EXPECT_FALSE(chaChaPolyOpenInto(key, nonce, tampered, sealed.tag, asBytes("aad"), tampered));
  Bytes shorter(sealed.ciphertext.size() - 1);
  EXPECT_FALSE(
      chaChaPolyOpenInto(key, nonce, sealed.ciphertext, sealed.tag, asBytes("aad"), shorter));
}

}  // namespace
}  // namespace quillane
