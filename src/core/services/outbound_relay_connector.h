#pragma once
// The outbound relay link as the push router uses it: pushing live envelopes, the connection
// state and the relay credentials a pairing invite may hand on (read by the coordinator).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/services/live_stream_push_path.h"
#include "core/services/pairing_relay_credentials.h"
#include "shared/records/encrypted_session_envelope.h"

namespace quillane {

class OutboundRelayConnector {
 public:
  virtual ~OutboundRelayConnector() = default;

  // Sends the envelopes as one "envelope_batch" packet without a request id. True for an empty
  // list (nothing sent) and when the packet was queued on the open link; false when the link
  // is not running and connected, the packet could not be encoded, or the send queue holds its
  // bound and the pacing says fail. Never throws.
  virtual bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                             PushPacing pacing) = 0;
  // The same, for the push's stream; its `onLost` runs when the packet was queued and the link
  // ended before writing it.
  virtual bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, LivePush push) {
    return pushEnvelopes(std::move(envelopes), push.pacing);
  }
  // Whether a push of `stream` would find room now: a link is open and the stream is below its
  // share of the send queue. When not, `resume` is called once, from any thread, when there is
  // (or the connector stopped). A link without a bound always has room.
  virtual bool hasSendRoomOrWait(const std::string& stream, std::function<void()> resume) {
    (void)stream;
    (void)resume;
    return true;
  }
  // The phone acknowledged the frame `sequence` of `stream` (its share key, streamShareKey),
  // pushed with that sequence: the open link learns what reached the phone end to end.
  virtual void phoneAcknowledged(const std::string& stream, std::uint64_t sequence) {
    (void)stream;
    (void)sequence;
  }
  // True while the relay WebSocket is open (read under the connector's lock).
  virtual bool isConnected() = 0;
  // Present only for a "wss" relay with a non-empty channel secret.
  virtual std::optional<PairingRelayCredentials> pairingRelayCredentials() = 0;
};

}  // namespace quillane
