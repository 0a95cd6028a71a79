#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/session_handshake.h"

namespace quillane {

// The JSON frame of the relay link and the same-network direct link: a kind word, an optional
// correlation id and one optional member per kind. The record neither restricts the kind nor
// ties it to a member; the links do, and a known kind without its member is not acted on.
struct RelayWirePacket {
  // The kind words the links fill and read (lower snake case, compared exactly).
  static constexpr std::string_view kindPairingRequest = "pairing_request";    // pairingRequest
  static constexpr std::string_view kindPairingResponse = "pairing_response";  // pairingResponse
  static constexpr std::string_view kindHandshakeHello = "handshake_hello";    // handshakeHello
  static constexpr std::string_view kindHandshakeAccept = "handshake_accept";  // handshakeAccept
  static constexpr std::string_view kindEnvelope = "envelope";                 // envelope
  static constexpr std::string_view kindEnvelopeBatch = "envelope_batch";      // envelopes
  static constexpr std::string_view kindError = "error";                       // errorMessage

  std::string kind;
  // A reply or error carries the requestId of the request it answers; live pushes carry none.
  std::optional<std::string> requestId{};
  std::optional<PairingRequestPayload> pairingRequest{};
  std::optional<PairingResponsePayload> pairingResponse{};
  std::optional<SessionHandshakeHello> handshakeHello{};
  std::optional<SessionHandshakeAccept> handshakeAccept{};
  std::optional<EncryptedSessionEnvelope> envelope{};
  // In order; an empty list is written as an empty array.
  std::optional<std::vector<EncryptedSessionEnvelope>> envelopes{};
  // The user-facing text of the error that the request raised.
  std::optional<std::string> errorMessage{};

  bool operator==(const RelayWirePacket&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static RelayWirePacket decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
