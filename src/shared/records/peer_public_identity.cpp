#include "shared/records/peer_public_identity.h"

namespace quillane {

void PeerPublicIdentity::encodeMembers(JsonObjectWriter& out) const {
  out.required("deviceId", deviceId);
  out.required("deviceName", deviceName);
  out.required("role", role);
  out.required("signingPublicKeyBase64", signingPublicKeyBase64);
  out.required("agreementPublicKeyBase64", agreementPublicKeyBase64);
  out.required("keyFingerprintSHA256", keyFingerprintSHA256);
  out.required("pairedAt", pairedAt);
}

PeerPublicIdentity PeerPublicIdentity::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("deviceId"),
      in.required<std::string>("deviceName"),
      in.required<PeerRole>("role"),
      in.required<std::string>("signingPublicKeyBase64"),
      in.required<std::string>("agreementPublicKeyBase64"),
      in.required<std::string>("keyFingerprintSHA256"),
      in.required<Date>("pairedAt"),
  };
}

}  // namespace quillane
