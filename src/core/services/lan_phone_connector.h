#pragma once
// The same-network direct link as the push router uses it: pushing live envelopes to a phone
// that proved itself on the link.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/services/live_stream_push_path.h"
#include "shared/records/encrypted_session_envelope.h"

namespace quillane {

class LANPhoneConnector {
 public:
  virtual ~LANPhoneConnector() = default;

  // What became of a push.
  enum class PushOutcome {
    // Handed to the phone's link.
    taken,
    // The push's stream holds its share of the link's send queue and the pacing says fail.
    // Decided with the push itself, so that a caller never sees a queue that drained
    // meanwhile: the push is refused, not sent over the relay, where it would overtake what
    // waits on the link.
    noRoom,
    // The phone has no proven link (or it ended), the list is empty, or the packet could not
    // be encoded.
    notTaken,
  };
  // Sends the envelopes to the phone as one "envelope_batch" packet, counted under the push's
  // stream; its `onLost` runs when the packet was taken and the link ended before writing it.
  // Never throws.
  virtual PushOutcome pushToPhone(const std::vector<EncryptedSessionEnvelope>& envelopes,
                                  const std::string& toPhone, const LivePush& push) = 0;
  // Whether pushToPhone took them.
  bool push(const std::vector<EncryptedSessionEnvelope>& envelopes, const std::string& toPhone,
            const LivePush& push) {
    return pushToPhone(envelopes, toPhone, push) == PushOutcome::taken;
  }
  bool push(const std::vector<EncryptedSessionEnvelope>& envelopes, const std::string& toPhone,
            PushPacing pacing) {
    return push(envelopes, toPhone, LivePush{.pacing = pacing});
  }
  // As OutboundRelayConnector::hasSendRoomOrWait, for the phone's link.
  virtual bool hasSendRoomOrWait(const std::string& toPhone, const std::string& stream,
                                 std::function<void()> resume) {
    (void)toPhone;
    (void)stream;
    (void)resume;
    return true;
  }
  // Whether the phone has a proven link (read under the connector's lock).
  virtual bool isConnected(const std::string& toPhone) = 0;
};

}  // namespace quillane
