#include "shared/crypto/device_key_pair_material.h"

#include <utility>

#include "shared/crypto/crypto_utilities.h"

namespace quillane {

DeviceKeyPairMaterial::DeviceKeyPairMaterial(std::string deviceId, std::string deviceName,
                                             PeerRole role, Ed25519PrivateKey signingPrivateKey,
                                             X25519PrivateKey agreementPrivateKey, Date createdAt)
    : deviceId_(std::move(deviceId)),
      deviceName_(std::move(deviceName)),
      role_(role),
      signingPrivateKey_(signingPrivateKey),
      agreementPrivateKey_(agreementPrivateKey),
      createdAt_(createdAt) {}

PeerPublicIdentity DeviceKeyPairMaterial::publicIdentity() const {
  PeerPublicIdentity identity;
  identity.deviceId = deviceId_;
  identity.deviceName = deviceName_;
  identity.role = role_;
  identity.signingPublicKeyBase64 = base64Encode(signingPrivateKey_.publicKey().raw());
  identity.agreementPublicKeyBase64 = base64Encode(agreementPrivateKey_.publicKey().raw());
  identity.keyFingerprintSHA256 = CryptoUtilities::computeIdentityFingerprint(
      identity.signingPublicKeyBase64, identity.agreementPublicKeyBase64);
  identity.pairedAt = createdAt_;
  return identity;
}

std::string DeviceKeyPairMaterial::sign(ByteView message) const {
  return base64Encode(signingPrivateKey_.sign(message));
}

}  // namespace quillane
