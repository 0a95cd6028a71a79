#include "shared/crypto/device_key_pair_material.h"

#include <gtest/gtest.h>

#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"

namespace quillane {
namespace {

DeviceKeyPairMaterial fixedMaterial() {
  return DeviceKeyPairMaterial("4B1E2A9C-6D3F-4E21-9A7B-0C5D8E1F2A3B", "studio-mac",
                               PeerRole::macCompanion, *Ed25519PrivateKey::fromRaw(Bytes(32, 0x11)),
                               *X25519PrivateKey::fromRaw(Bytes(32, 0x22)),
                               Date::fromSecondsSince1970(1'760'000'000.25));
}

TEST(DeviceKeyPairMaterialTest, PublicIdentityCarriesTheRawPublicKeysAndTheirFingerprint) {
  auto material = fixedMaterial();
  auto identity = material.publicIdentity();

  EXPECT_EQ(identity.deviceId, material.deviceId());
  EXPECT_EQ(identity.deviceName, "studio-mac");
  EXPECT_EQ(identity.role, PeerRole::macCompanion);
  EXPECT_EQ(identity.pairedAt, material.createdAt());
  const auto signingPublic = material.signingPrivateKey().publicKey().raw();
  const auto agreementPublic = material.agreementPrivateKey().publicKey().raw();
  EXPECT_EQ(identity.signingPublicKeyBase64, base64Encode(signingPublic));
  EXPECT_EQ(identity.agreementPublicKeyBase64, base64Encode(agreementPublic));
  EXPECT_NE(signingPublic, agreementPublic);
  EXPECT_EQ(identity.keyFingerprintSHA256,
            CryptoUtilities::computeIdentityFingerprint(identity.signingPublicKeyBase64,
                                                        identity.agreementPublicKeyBase64));
  EXPECT_EQ(material.publicIdentity(), identity);  // the same on every access
}

TEST(DeviceKeyPairMaterialTest, SignatureVerifiesWithThePublicIdentityOnly) {
  auto material = fixedMaterial();
  auto message = toBytes("accept|sess-1|1760000000250");
  auto signature = material.sign(message);
  EXPECT_EQ(signature.size(), 88u);

  auto key = material.publicIdentity().signingPublicKeyBase64;
  EXPECT_NO_THROW(CryptoUtilities::verifyEd25519Signature(key, message, signature));
  message.back() ^= 1;
  EXPECT_THROW(CryptoUtilities::verifyEd25519Signature(key, message, signature),
               QuillaneCryptoError);
}

}  // namespace
}  // namespace quillane
