#pragma once
// The same-network direct link as the push router uses it: pushing live envelopes to a phone
// that proved itself on the link.
#include <functional>
#include <string>
#include <vector>

#include "core/services/live_stream_push_path.h"
#include "shared/records/encrypted_session_envelope.h"

namespace quillane {

class LANPhoneConnector {
 public:
  virtual ~LANPhoneConnector() = default;

  // Sends the envelopes to the phone as one "envelope_batch" packet. False when the phone has
  // no proven link, the list is empty, the packet could not be encoded, or the link's send queue
  // holds its bound and the pacing says fail; true once the packet was handed to the
  // connection. Never throws.
  virtual bool push(const std::vector<EncryptedSessionEnvelope>& envelopes,
                    const std::string& toPhone, PushPacing pacing) = 0;
  // The same, for the push's stream; its `onLost` runs when the packet was queued and the link
  // ended before writing it.
  virtual bool push(const std::vector<EncryptedSessionEnvelope>& envelopes,
                    const std::string& toPhone, const LivePush& push) {
    return this->push(envelopes, toPhone, push.pacing);
  }
  // Whether `stream` holds its share of the phone's link's send queue now. A push refused for
  // that is not sent over the relay instead, where it would overtake what waits on the link.
  virtual bool isSendQueueFull(const std::string& toPhone, const std::string& stream) {
    (void)toPhone;
    (void)stream;
    return false;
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
