#pragma once

// The records of single-use pairing and the forms in which a pairing challenge is shown or
// handed on.

#include <optional>
#include <string>

#include "shared/json/json_coding.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/date.h"

namespace quillane {

// The phone redeems a single-use challenge.
struct PairingRequestPayload {
  // "pair-" followed by a UUID, taken from the pairing link.
  std::string tokenId;
  // Proof that the phone knows the one-time code, bound to its identity and timestamp.
  std::string pairingAuthHMACBase64;
  PeerPublicIdentity clientIdentity;
  Date timestamp;
  // The phone's Ed25519 signature over the canonical request string.
  std::string clientSignatureBase64;

  bool operator==(const PairingRequestPayload&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static PairingRequestPayload decodeMembers(const JsonObjectReader& in);
};

// The host's answer to a successful redemption. The host always sets `accepted`, leaves
// `reason` absent and fills every other member; the optional members exist for the phone.
struct PairingResponsePayload {
  bool accepted = false;
  std::optional<std::string> reason{};
  std::optional<PeerPublicIdentity> hostIdentity{};
  // The relay channel the phone is to use from now on.
  std::optional<std::string> relayChannelId{};
  // The channel secret wrapped for this phone: base64 of the combined sealed box.
  std::optional<std::string> encryptedRelaySecretBase64{};
  // The host's proof that it knows the same pairing key.
  std::optional<std::string> hostPairingHMACBase64{};
  Date timestamp;
  // The host's Ed25519 signature over the canonical response string.
  std::optional<std::string> hostSignatureBase64{};

  bool operator==(const PairingResponsePayload&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static PairingResponsePayload decodeMembers(const JsonObjectReader& in);
};

// A fresh single-use challenge as the owner sees it.
struct PairingChallengeDisplay {
  std::string tokenId;
  // Two groups of four characters joined by "-".
  std::string oneTimeCode;
  PeerPublicIdentity hostIdentity;
  Date expiresAt;
  // Where the phone is to reach the host: a loopback or owner-given endpoint, or the relay URL.
  std::string loopbackEndpoint;

  bool operator==(const PairingChallengeDisplay&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static PairingChallengeDisplay decodeMembers(const JsonObjectReader& in);
};

// The pairing facts that a pairing link encodes and that the owner may export. A link needs
// all three relay members.
struct LocalOwnerPairingBootstrap {
  std::string endpoint;
  std::string tokenId;
  std::string oneTimeCode;
  std::string hostFingerprintSHA256;
  Date expiresAt;
  // Passed through from the command line's auto-test option; never interpreted.
  std::optional<std::string> autoTestMode{};
  std::optional<std::string> relayURL{};
  std::optional<std::string> relayChannelId{};
  // Lower-case hex; exported only when the owner asks for it.
  std::optional<std::string> relayChannelSecretHex{};

  bool operator==(const LocalOwnerPairingBootstrap&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static LocalOwnerPairingBootstrap decodeMembers(const JsonObjectReader& in);
};

// The answer to a paired phone's invite request.
struct RemotePairingInvite {
  // The pairing link text for a fresh single-use challenge.
  std::string link;
  std::string hostFingerprintSHA256;
  Date expiresAt;

  bool operator==(const RemotePairingInvite&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static RemotePairingInvite decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
