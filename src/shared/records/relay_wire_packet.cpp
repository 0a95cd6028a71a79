#include "shared/records/relay_wire_packet.h"

namespace quillane {

void RelayWirePacket::encodeMembers(JsonObjectWriter& out) const {
  out.required("kind", kind);
  out.optional("requestId", requestId);
  out.optional("pairingRequest", pairingRequest);
  out.optional("pairingResponse", pairingResponse);
  out.optional("handshakeHello", handshakeHello);
  out.optional("handshakeAccept", handshakeAccept);
  out.optional("envelope", envelope);
  out.optional("envelopes", envelopes);
  out.optional("errorMessage", errorMessage);
}

RelayWirePacket RelayWirePacket::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("kind"),
      in.optional<std::string>("requestId"),
      in.optional<PairingRequestPayload>("pairingRequest"),
      in.optional<PairingResponsePayload>("pairingResponse"),
      in.optional<SessionHandshakeHello>("handshakeHello"),
      in.optional<SessionHandshakeAccept>("handshakeAccept"),
      in.optional<EncryptedSessionEnvelope>("envelope"),
      in.optional<std::vector<EncryptedSessionEnvelope>>("envelopes"),
      in.optional<std::string>("errorMessage"),
  };
}

}  // namespace quillane
