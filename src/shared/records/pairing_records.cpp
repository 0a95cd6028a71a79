#include "shared/records/pairing_records.h"

namespace quillane {

void PairingRequestPayload::encodeMembers(JsonObjectWriter& out) const {
  out.required("tokenId", tokenId);
  out.required("pairingAuthHMACBase64", pairingAuthHMACBase64);
  out.required("clientIdentity", clientIdentity);
  out.required("timestamp", timestamp);
  out.required("clientSignatureBase64", clientSignatureBase64);
}

PairingRequestPayload PairingRequestPayload::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tokenId"),
      in.required<std::string>("pairingAuthHMACBase64"),
      in.required<PeerPublicIdentity>("clientIdentity"),
      in.required<Date>("timestamp"),
      in.required<std::string>("clientSignatureBase64"),
  };
}

void PairingResponsePayload::encodeMembers(JsonObjectWriter& out) const {
  out.required("accepted", accepted);
  out.optional("reason", reason);
  out.optional("hostIdentity", hostIdentity);
  out.optional("relayChannelId", relayChannelId);
  out.optional("encryptedRelaySecretBase64", encryptedRelaySecretBase64);
  out.optional("hostPairingHMACBase64", hostPairingHMACBase64);
  out.required("timestamp", timestamp);
  out.optional("hostSignatureBase64", hostSignatureBase64);
}

PairingResponsePayload PairingResponsePayload::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<bool>("accepted"),
      in.optional<std::string>("reason"),
      in.optional<PeerPublicIdentity>("hostIdentity"),
      in.optional<std::string>("relayChannelId"),
      in.optional<std::string>("encryptedRelaySecretBase64"),
      in.optional<std::string>("hostPairingHMACBase64"),
      in.required<Date>("timestamp"),
      in.optional<std::string>("hostSignatureBase64"),
  };
}

void PairingChallengeDisplay::encodeMembers(JsonObjectWriter& out) const {
  out.required("tokenId", tokenId);
  out.required("oneTimeCode", oneTimeCode);
  out.required("hostIdentity", hostIdentity);
  out.required("expiresAt", expiresAt);
  out.required("loopbackEndpoint", loopbackEndpoint);
}

PairingChallengeDisplay PairingChallengeDisplay::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("tokenId"),
      in.required<std::string>("oneTimeCode"),
      in.required<PeerPublicIdentity>("hostIdentity"),
      in.required<Date>("expiresAt"),
      in.required<std::string>("loopbackEndpoint"),
  };
}

void LocalOwnerPairingBootstrap::encodeMembers(JsonObjectWriter& out) const {
  out.required("endpoint", endpoint);
  out.required("tokenId", tokenId);
  out.required("oneTimeCode", oneTimeCode);
  out.required("hostFingerprintSHA256", hostFingerprintSHA256);
  out.required("expiresAt", expiresAt);
  out.optional("autoTestMode", autoTestMode);
  out.optional("relayURL", relayURL);
  out.optional("relayChannelId", relayChannelId);
  out.optional("relayChannelSecretHex", relayChannelSecretHex);
}

LocalOwnerPairingBootstrap LocalOwnerPairingBootstrap::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("endpoint"),
      in.required<std::string>("tokenId"),
      in.required<std::string>("oneTimeCode"),
      in.required<std::string>("hostFingerprintSHA256"),
      in.required<Date>("expiresAt"),
      in.optional<std::string>("autoTestMode"),
      in.optional<std::string>("relayURL"),
      in.optional<std::string>("relayChannelId"),
      in.optional<std::string>("relayChannelSecretHex"),
  };
}

void RemotePairingInvite::encodeMembers(JsonObjectWriter& out) const {
  out.required("link", link);
  out.required("hostFingerprintSHA256", hostFingerprintSHA256);
  out.required("expiresAt", expiresAt);
}

RemotePairingInvite RemotePairingInvite::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("link"),
      in.required<std::string>("hostFingerprintSHA256"),
      in.required<Date>("expiresAt"),
  };
}

}  // namespace quillane
