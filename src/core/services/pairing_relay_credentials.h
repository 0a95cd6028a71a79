#pragma once
#include <string>

namespace quillane {

// The relay a newly paired phone is to use: the relay URL, the channel id and the channel
// secret in hex. A pairing link carries all three.
struct PairingRelayCredentials {
  std::string relayURL;
  std::string channelId;
  std::string secretHex;

  bool operator==(const PairingRelayCredentials&) const = default;
};

}  // namespace quillane
