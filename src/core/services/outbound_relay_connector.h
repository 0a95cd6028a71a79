#pragma once
// The outbound relay link as the coordinator uses it: pushing live envelopes, the connection
// state and the relay credentials a pairing invite may hand on.
#include <optional>
#include <vector>

#include "core/services/pairing_relay_credentials.h"
#include "shared/records/encrypted_session_envelope.h"

namespace quillane {

class OutboundRelayConnector {
 public:
  virtual ~OutboundRelayConnector() = default;

  // Sends the envelopes as one "envelope_batch" packet without a request id. True for an empty
  // list (nothing sent) and when the packet was handed to the open socket; false when the link
  // is not running and connected, or the packet could not be encoded. Never throws.
  virtual bool pushEnvelopes(const std::vector<EncryptedSessionEnvelope>& envelopes) = 0;
  // True while the relay WebSocket is open (read under the connector's lock).
  virtual bool isConnected() = 0;
  // Present only for a "wss" relay with a non-empty channel secret.
  virtual std::optional<PairingRelayCredentials> pairingRelayCredentials() = 0;
};

}  // namespace quillane
