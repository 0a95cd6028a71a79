#pragma once

// The fixed ASCII labels that open every fingerprint, transcript, key-derivation, MAC and
// signed input of the protocol (domain separation). The phone uses the very same bytes, so a
// value here is part of the wire contract: never change one without changing the phone.
//
// Each label has a fixed byte length and, where the input continues with "|"-separated fields,
// ends with "|". No two labels are equal; the checks at the end of this file hold the compiler
// to all of that.

#include <array>
#include <cstddef>
#include <string_view>

namespace quillane::domain_labels {

// Identity fingerprint: label, signing key text, "|", agreement key text.
inline constexpr std::string_view fingerprint = "ql-ident|";
// Session transcript hash: the label is the first of the "|"-joined fields.
inline constexpr std::string_view transcript = "quillane-tscr-v1";
// Relay login proof (HMAC keyed with the channel secret text).
inline constexpr std::string_view relayLogin = "quillane-relayv1|";
// Pairing key derivation: the HKDF salt is this label followed by the token id.
inline constexpr std::string_view pairingSalt = "quillane-psalt1|";
// Pairing key derivation: the HKDF info.
inline constexpr std::string_view pairingKey = "quillane-pair-key-1";
// The phone's pairing proof (HMAC keyed with the pairing key).
inline constexpr std::string_view clientPairingProof = "quillane-pair-client-1|";
// The host's pairing proof (HMAC keyed with the pairing key).
inline constexpr std::string_view hostPairingProof = "quillane-pair-host-1|";
// Relay secret wrap: the HKDF info is this label followed by the token id.
inline constexpr std::string_view relayWrapKey = "quillane-wrap-hkdf-v1|";
// Relay secret wrap: the associated data is this label followed by the token id.
inline constexpr std::string_view relayWrapData = "quillane-wrap-aad-v1|";

// Session keys: the HKDF salt starts with this label.
inline constexpr std::string_view sessionSalt = "quillane-ssalt1|";
// Session keys: the HKDF info of the phone-to-host key starts with this label.
inline constexpr std::string_view clientToHostKey = "quillane-c2h1|";
// Session keys: the HKDF info of the host-to-phone key starts with this label.
inline constexpr std::string_view hostToClientKey = "quillane-h2c1|";

// Signed pairing request bytes.
inline constexpr std::string_view pairingRequest = "quillane-preq1|";
// Signed pairing response bytes.
inline constexpr std::string_view pairingResponse = "quillane-presp1|";

// Account invites: prefix of the short authentication string input.
inline constexpr std::string_view inviteSasPrefix = "quillane-inv-sas1";
// Account invites: the HKDF salt of the invite key.
inline constexpr std::string_view inviteKeySalt = "quillane-invite-key1";

// The owner's signed decision on a held terminal command.
inline constexpr std::string_view approvalDecision = "quillane-appr1|";

// Signed session handshake bytes: the phone's hello and the host's accept.
inline constexpr std::string_view handshakeHello = "quillane-hello-1|";
inline constexpr std::string_view handshakeAccept = "quillane-accept-1|";

// Same-network direct link (HMACs keyed with the channel secret text): the phone's daily
// discovery hint, the host's upgrade code, and the two proofs, whose labels are followed by "|".
inline constexpr std::string_view lanHint = "quillane-lanh1|";
inline constexpr std::string_view lanUpgrade = "quillane-lanu1|";
inline constexpr std::string_view lanMacProof = "quillane-lmp1";
inline constexpr std::string_view lanPhoneProof = "quillane-lpp-v1";

namespace detail {

inline constexpr std::array<std::string_view, 23> allLabels = {
    fingerprint,        transcript,       relayLogin,     pairingSalt,     pairingKey,
    clientPairingProof, hostPairingProof, relayWrapKey,   relayWrapData,   sessionSalt,
    clientToHostKey,    hostToClientKey,  pairingRequest, pairingResponse, inviteSasPrefix,
    inviteKeySalt,      approvalDecision, handshakeHello, handshakeAccept, lanHint,
    lanUpgrade,         lanMacProof,      lanPhoneProof,
};

constexpr bool endsWithBar(std::string_view label) { return !label.empty() && label.back() == '|'; }

constexpr bool isPrintableAscii(std::string_view label) {
  for (char c : label) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

constexpr bool allAsciiAndDistinct() {
  for (std::size_t i = 0; i < allLabels.size(); ++i) {
    if (!isPrintableAscii(allLabels[i])) return false;
    for (std::size_t j = i + 1; j < allLabels.size(); ++j) {
      if (allLabels[i] == allLabels[j]) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(fingerprint.size() == 9 && detail::endsWithBar(fingerprint));
static_assert(transcript.size() == 16 && !detail::endsWithBar(transcript));
static_assert(relayLogin.size() == 17 && detail::endsWithBar(relayLogin));
static_assert(pairingSalt.size() == 16 && detail::endsWithBar(pairingSalt));
static_assert(pairingKey.size() == 19 && !detail::endsWithBar(pairingKey));
static_assert(clientPairingProof.size() == 23 && detail::endsWithBar(clientPairingProof));
static_assert(hostPairingProof.size() == 21 && detail::endsWithBar(hostPairingProof));
static_assert(relayWrapKey.size() == 22 && detail::endsWithBar(relayWrapKey));
static_assert(relayWrapData.size() == 21 && detail::endsWithBar(relayWrapData));
static_assert(sessionSalt.size() == 16 && detail::endsWithBar(sessionSalt));
static_assert(clientToHostKey.size() == 14 && detail::endsWithBar(clientToHostKey));
static_assert(hostToClientKey.size() == 14 && detail::endsWithBar(hostToClientKey));
static_assert(pairingRequest.size() == 15 && detail::endsWithBar(pairingRequest));
static_assert(pairingResponse.size() == 16 && detail::endsWithBar(pairingResponse));
static_assert(inviteSasPrefix.size() == 17);
static_assert(inviteKeySalt.size() == 20);
static_assert(approvalDecision.size() == 15 && detail::endsWithBar(approvalDecision));
static_assert(handshakeHello.size() == 17 && detail::endsWithBar(handshakeHello));
static_assert(handshakeAccept.size() == 18 && detail::endsWithBar(handshakeAccept));
static_assert(lanHint.size() == 15 && detail::endsWithBar(lanHint));
static_assert(lanUpgrade.size() == 15 && detail::endsWithBar(lanUpgrade));
static_assert(lanMacProof.size() == 13 && !detail::endsWithBar(lanMacProof));
static_assert(lanPhoneProof.size() == 15 && !detail::endsWithBar(lanPhoneProof));
static_assert(detail::allAsciiAndDistinct(), "every domain label is printable ASCII and unique");

}  // namespace quillane::domain_labels
