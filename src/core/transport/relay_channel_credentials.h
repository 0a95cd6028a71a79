#pragma once

#include <string>

#include "shared/json/json_coding.h"
#include "shared/text/date.h"

namespace quillane {

// The relay channel this Mac was issued, as the channel file keeps it: the relay WebSocket URL
// it was issued for, the channel id ("qlc-" and 32 lower-case hex digits), the channel secret
// (64 lower-case hex digits) and when it was received. Every member is required.
struct RelayChannelCredentials {
  std::string relayURL;
  std::string channelId;
  std::string channelSecretHex;
  Date issuedAt;

  bool operator==(const RelayChannelCredentials&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static RelayChannelCredentials decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
