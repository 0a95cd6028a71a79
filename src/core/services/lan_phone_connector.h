#pragma once
// The same-network direct link as the coordinator uses it: pushing live envelopes to a phone
// that proved itself on the link.
#include <string>
#include <vector>

#include "shared/records/encrypted_session_envelope.h"

namespace quillane {

class LANPhoneConnector {
 public:
  virtual ~LANPhoneConnector() = default;

  // Sends the envelopes to the phone as one "envelope_batch" packet. False when the phone has
  // no proven link, the list is empty or the packet could not be encoded; true once the packet
  // was handed to the connection. Never throws.
  virtual bool push(const std::vector<EncryptedSessionEnvelope>& envelopes,
                    const std::string& toPhone) = 0;
  // Whether the phone has a proven link (read under the connector's lock).
  virtual bool isConnected(const std::string& toPhone) = 0;
};

}  // namespace quillane
