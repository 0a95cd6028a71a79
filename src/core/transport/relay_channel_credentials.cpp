#include "core/transport/relay_channel_credentials.h"

namespace quillane {

void RelayChannelCredentials::encodeMembers(JsonObjectWriter& out) const {
  out.required("relayURL", relayURL);
  out.required("channelId", channelId);
  out.required("channelSecretHex", channelSecretHex);
  out.required("issuedAt", issuedAt);
}

RelayChannelCredentials RelayChannelCredentials::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("relayURL"),
      in.required<std::string>("channelId"),
      in.required<std::string>("channelSecretHex"),
      in.required<Date>("issuedAt"),
  };
}

}  // namespace quillane
